// The drag area with a real window manager (openbox on Xvfb, real pointer input through XTEST):
// press and drag moves the window, but not a full-screen one; content inside still gets clicks.

#include "desktop/dragarea.h"

#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/toolskip.h"

using namespace tessaway;

namespace {

// Runs xdotool without blocking this event loop: the window must answer while it runs.
bool xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    // False here means the tool could not be started, for example because it isn't installed; the
    // callers' QVERIFY then fails.
    if (!p.waitForStarted())
        return false;
    QDeadlineTimer deadline(10000);
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class ClickCounter : public QQuickItem
{
public:
    explicit ClickCounter(QQuickItem *parent)
        : QQuickItem(parent)
    {
        // A QQuickItem accepts no mouse buttons by default, so without this the presses would go
        // past it.
        setAcceptedMouseButtons(Qt::LeftButton);
    }
    int releases = 0;

protected:
    // Accepting the press makes this item the grabber, which is what brings it the matching
    // release. An ignored press would be offered to the item beneath.
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override { ++releases; e->accept(); }
};

} // namespace

class TestDragArea : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void pressAndDragMovesTheWindow();
    void fullScreenWindowDoesNotMove();
    void dragStartedOnContentIsNoClick();
    void contentStillGetsClicks();

private:
    // Presses at `from` (window coordinates), drags by `by`, releases.
    void drag(QPoint from, QPoint by);

    // Owns the window. The two pointers below are valid only while it lives; init() sets them anew
    // for each test.
    std::unique_ptr<QQuickWindow> m_window;
    DragArea *m_area = nullptr;
    ClickCounter *m_content = nullptr;
};

void TestDragArea::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        TESSAWAY_SKIP_MISSING("needs an X display with a window manager (scripts/headless-display.sh)");
}

void TestDragArea::init()
{
    m_window = std::make_unique<QQuickWindow>();
    m_window->setFlags(Qt::Window | Qt::FramelessWindowHint);
    m_window->setGeometry(100, 100, 300, 200);
    m_area = new DragArea(m_window->contentItem());
    // The area covers the top 60 pixels at full width, and the content its left 60 by 60. So a
    // press at (200, 30) hits the bare area, and one at (30, 30) the content.
    m_area->setSize(QSizeF(300, 60));
    m_content = new ClickCounter(m_area);
    m_content->setSize(QSizeF(60, 60));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Exposure doesn't mean that the window manager is done placing the window, and the tests read
    // its position right after this.
    QTest::qWait(300);
}

void TestDragArea::cleanup()
{
    m_window.reset();
}

void TestDragArea::drag(QPoint from, QPoint by)
{
    // Mapped once, before the press: the window moves along with the pointer, so mapping again
    // during the drag would give shifted points.
    const QPoint start = m_window->mapToGlobal(from);
    const QPoint end = start + by;
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(start.x()), QString::number(start.y()),
                     QStringLiteral("mousedown"), QStringLiteral("1")}));
    QTest::qWait(100);
    // In steps, as a hand would: the move starts once the drag distance is passed.
    for (int i = 1; i <= 5; ++i) {
        // Multiplied before dividing: for a drag by (120, 80) the steps are (24, 16), (48, 32),
        // (72, 48), (96, 64) and finally (120, 80).
        const QPoint at = start + by * i / 5;
        QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}));
        QTest::qWait(50);
    }
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(end.x()), QString::number(end.y()),
                     QStringLiteral("mouseup"), QStringLiteral("1")}));
    QTest::qWait(300);
}

void TestDragArea::pressAndDragMovesTheWindow()
{
    const QPoint before = m_window->position();
    drag(QPoint(200, 30), QPoint(120, 80));
    // Compared with the position read before, since the window manager may not have placed the
    // window at the requested 100, 100. It also moves the window asynchronously, hence the retry.
    QTRY_COMPARE(m_window->position(), before + QPoint(120, 80));
}

void TestDragArea::fullScreenWindowDoesNotMove()
{
    m_window->showFullScreen();
    // Full screen is a request to the window manager. The position is read only after the state
    // has changed and the geometry has had time to settle.
    QTRY_COMPARE(m_window->visibility(), QWindow::FullScreen);
    QTest::qWait(300);
    const QPoint before = m_window->position();
    // The area keeps its fixed size in full screen, so this point still lies on it.
    drag(QPoint(200, 30), QPoint(120, 80));
    QCOMPARE(m_window->position(), before);
    QCOMPARE(m_window->visibility(), QWindow::FullScreen);
}

void TestDragArea::dragStartedOnContentIsNoClick()
{
    const QPoint before = m_window->position();
    drag(QPoint(30, 30), QPoint(-60, 90));
    QTRY_COMPARE(m_window->position(), before + QPoint(-60, 90));
    // The release ends a window move, so the content must not count it, although the press began
    // on the content.
    QCOMPARE(m_content->releases, 0);
}

void TestDragArea::contentStillGetsClicks()
{
    const QPoint at = m_window->mapToGlobal(QPoint(30, 30));
    // The pointer stays still between press and release, so no drag distance is passed and the
    // release belongs to the content.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                     QStringLiteral("click"), QStringLiteral("1")}));
    QTRY_COMPARE(m_content->releases, 1);
}

TESSAWAY_TEST_MAIN(TestDragArea)
#include "tst_dragarea.moc"

// The Qt desktop integration in-process: window options and their order, close refusal, the
// tray menu and the events it reports, "Open" on a minimised window, and the drag area.

#include "desktop/dragarea.h"
#include "desktop/qtdesktopintegration.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

using namespace tessaway;

namespace {

// Keeps the events in the order they come, each with its item id, so a test can compare the whole
// sequence at once and notice an extra, missing or swapped event.
struct RecordingListener : TrayListener
{
    std::vector<std::pair<TrayEvent, int>> events;
    void onTrayEvent(TrayEvent event, int itemId) override { events.emplace_back(event, itemId); }
};

// Records the mouse events that reach it, as content inside a drag area would.
class RecordingItem : public QQuickItem
{
public:
    explicit RecordingItem(QQuickItem *parent)
        : QQuickItem(parent)
    {
        // A QQuickItem accepts no mouse buttons by default; without this line presses would pass
        // the item by and `seen` would stay empty.
        setAcceptedMouseButtons(Qt::LeftButton);
    }
    QList<QEvent::Type> seen;

protected:
    // Accepting the press makes this item the mouse grabber, which is what brings the matching
    // release here.
    void mousePressEvent(QMouseEvent *e) override { seen << e->type(); e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override { seen << e->type(); e->accept(); }
    void mouseDoubleClickEvent(QMouseEvent *e) override { seen << e->type(); e->accept(); }
};

// A window whose top band is a drag area, with a recording item inside that area.
struct DragAreaWindow
{
    DragAreaWindow()
    {
        // The window is taller than the area. With the sizes below, (50, 50) lies on the content
        // and (200, 50) on the area alone; the double-click test uses both points.
        window.resize(300, 200);
        auto *area = new DragArea(window.contentItem());
        area->setSize(QSizeF(300, 100));
        // The QQuickItem constructor makes the area the owner as well as the visual parent, so
        // `content` is a borrowed pointer and must not be deleted here.
        content = new RecordingItem(area);
        content->setSize(QSizeF(100, 100));
        window.show();
    }
    QQuickWindow window;
    RecordingItem *content = nullptr;
};

// Ids 1 and 3 come back in the click events, so they must match the numbers expected in
// trayMenuAndEvents(). Item 2 has no text and is read back there as a separator.
const std::vector<TrayMenuItem> trayItems = {
    {1, QStringLiteral("Open"), false, true},
    {2, QString(), true, true},
    {3, QStringLiteral("Exit"), false, true},
};

} // namespace

// Qt Test runs the private slots one by one, and a slot ending in _data supplies the rows for the
// slot it is named after. The tests build their objects locally, so no state passes from one to
// the next.
class TestDesktopIntegration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowOptionsApplyOnceWindowAndSetupAreBoth_data();
    void windowOptionsApplyOnceWindowAndSetupAreBoth();
    void closeRequestIsRefused();
    void failedStepEndsTheSequence();
    void trayMenuAndEvents();
    void trayIconWaitsForFirstFrame();
    void openRestoresMinimisedWindow();
    void dragAreaPassesEventsToContent();
    void dragAreaDoubleClickMaximisesAndRestores();
};

// The first two rows vary the order of the two calls; the other three keep one order and vary the
// state the window starts in.
void TestDesktopIntegration::windowOptionsApplyOnceWindowAndSetupAreBoth_data()
{
    QTest::addColumn<bool>("setupFirst");
    QTest::addColumn<Qt::WindowStates>("initialStates");
    // The service asks for the set-up before the root view has made the window.
    QTest::newRow("set-up before window") << true << Qt::WindowStates();
    QTest::newRow("window before set-up") << false << Qt::WindowStates();
    QTest::newRow("full screen is left") << true << Qt::WindowStates(Qt::WindowFullScreen);
    QTest::newRow("maximised is undone") << true << Qt::WindowStates(Qt::WindowMaximized);
    QTest::newRow("minimised is restored") << true << Qt::WindowStates(Qt::WindowMinimized);
}

void TestDesktopIntegration::windowOptionsApplyOnceWindowAndSetupAreBoth()
{
    QFETCH(bool, setupFirst);
    QFETCH(Qt::WindowStates, initialStates);

    QQuickWindow window;
    window.resize(200, 100);
    // The window has not been shown yet, so this only records the state it would come up in.
    window.setWindowStates(initialStates);
    QtDesktopIntegration desktop;
    // The spy has to be connected before either call, or an early signal would be lost.
    QSignalSpy finished(&desktop, &QtDesktopIntegration::windowSetupFinished);

    if (setupFirst) {
        desktop.startWindowSetup();
        // Lets the event loop run, so that the check below shows the set-up holding back and not
        // merely lacking the time to act.
        QTest::qWait(20);
        QVERIFY2(!window.isVisible(), "the window waits until it is handed over");
        desktop.attachWindow(&window);
    } else {
        desktop.attachWindow(&window);
        QTest::qWait(20);
        QVERIFY(!window.isVisible());
        desktop.startWindowSetup();
    }
    // wait() counts only signals that arrive while it runs. The result must therefore come from
    // the event loop; one emitted inside attachWindow() or startWindowSetup() would make this time
    // out.
    QVERIFY(finished.wait(2000));
    QCOMPARE(finished.first().first().toBool(), true);

    QVERIFY(window.isVisible());
    QVERIFY(window.flags() & Qt::FramelessWindowHint);
    // Other window types contain the Qt::Window bit too, Qt::Dialog for one, so the whole type
    // field is compared instead of testing that bit.
    QCOMPARE(window.flags() & Qt::WindowType_Mask, Qt::Window); // a task-bar window
    QCOMPARE(window.size(), QSize(375, 667));
    // Equal minimum and maximum sizes are what make the window fixed in size.
    QCOMPARE(window.minimumSize(), QSize(375, 667));
    QCOMPARE(window.maximumSize(), QSize(375, 667));
    QCOMPARE(window.color(), QColor(0, 0, 0, 0));
    QCOMPARE(window.color().alpha(), 0);
    // This is the format asked for, not the one the platform granted, so the check does not depend
    // on the display's abilities.
    QCOMPARE(window.requestedFormat().alphaBufferSize(), 8);
    QCOMPARE(window.windowStates() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized),
             Qt::WindowStates());

    // screenAt() gives null when the point lies on no screen, hence the fallback to the primary
    // one.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The available area leaves out panels and may not begin at (0, 0), so its origin is added.
    // For 1920x1040 at the origin the window belongs at x = (1920 - 375) / 2 = 772 and y = (1040 -
    // 667) / 2 = 186, both rounded down.
    const QRect area = screen->availableGeometry();
    QCOMPARE(window.position(), QPoint(area.x() + (area.width() - 375) / 2,
                                       area.y() + (area.height() - 667) / 2));
}

void TestDesktopIntegration::closeRequestIsRefused()
{
    QQuickWindow window;
    QtDesktopIntegration desktop;
    QSignalSpy finished(&desktop, &QtDesktopIntegration::windowSetupFinished);
    desktop.attachWindow(&window);
    desktop.startWindowSetup();
    QVERIFY(finished.wait(2000));

    // close() returns whether the request was accepted. The two checks after it make sure that a
    // refusal neither hides nor resizes the window.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(window.size(), QSize(375, 667));
}

void TestDesktopIntegration::failedStepEndsTheSequence()
{
    // The window goes away after it was handed over but before the sequence runs: the first
    // step fails, the rest (showing included) is skipped.
    QtDesktopIntegration desktop;
    QSignalSpy finished(&desktop, &QtDesktopIntegration::windowSetupFinished);
    auto *window = new QQuickWindow;
    desktop.attachWindow(window);
    desktop.startWindowSetup();
    // No event loop has run since the hand-over, so a sequence driven by events has not begun. The
    // test deletes the window itself: attachWindow() must not take ownership, as the windows on
    // the stack in other tests also require.
    delete window;
    QVERIFY(finished.wait(2000));
    QCOMPARE(finished.first().first().toBool(), false);
    // The integration must have let go of its pointer, or showWindow() below would touch a deleted
    // window.
    QCOMPARE(desktop.window(), nullptr);
    desktop.showWindow(); // nothing to show: no crash
}

void TestDesktopIntegration::trayIconWaitsForFirstFrame()
{
    // At start the icon is asked for before the window exists; it is placed once the window
    // has drawn its first frame, or at once when the set-up fails (the tray is then the only
    // way to reach the application).
    for (const bool windowGoesAway : {false, true}) {
        QtDesktopIntegration desktop;
        QSignalSpy finished(&desktop, &QtDesktopIntegration::windowSetupFinished);
        desktop.startWindowSetup();
        desktop.setTrayIcon(QStringLiteral("assets/images/app_logo.ico"));
        // The icon object may be missing or merely hidden at this point; either counts as not
        // placed.
        QVERIFY(!desktop.trayIcon() || !desktop.trayIcon()->isVisible());
        auto window = std::make_unique<QQuickWindow>();
        // Connected before the hand-over, so the first frame cannot slip by unseen.
        QSignalSpy frames(window.get(), &QQuickWindow::frameSwapped);
        desktop.attachWindow(window.get());
        if (windowGoesAway) {
            window.reset();
            QVERIFY(finished.wait(2000));
            QCOMPARE(finished.first().first().toBool(), false);
        } else {
            QVERIFY(finished.wait(2000));
            // The end of the set-up and the first frame may come in either order. What must hold
            // is that a visible icon implies a frame already drawn.
            QVERIFY(!desktop.trayIcon() || !desktop.trayIcon()->isVisible() || !frames.isEmpty());
            // If the frame came before this line and no other follows, wait() returns false after
            // two seconds and the second half decides.
            QVERIFY(frames.wait(2000) || !frames.isEmpty());
        }
        QTRY_VERIFY_WITH_TIMEOUT(desktop.trayIcon() && desktop.trayIcon()->isVisible(), 2000);
        QVERIFY(!desktop.trayIcon()->icon().isNull());
        desktop.setTrayIcon(QStringLiteral("assets/images/app_logo.png")); // afterwards: at once
        // Checked without returning to the event loop: once placed, the icon must stay visible
        // when its image changes.
        QVERIFY(desktop.trayIcon()->isVisible());
    }
}

void TestDesktopIntegration::trayMenuAndEvents()
{
    QtDesktopIntegration desktop;
    RecordingListener listener;
    desktop.setTrayIcon(QStringLiteral("assets/images/app_logo.ico"));
    desktop.setTrayMenu(trayItems);
    QVERIFY(!desktop.hasTrayListener());

    QSystemTrayIcon *tray = desktop.trayIcon();
    QVERIFY(tray);
    // A context menu handed to the tray would open on a right click; the menu is popped up by
    // the listener instead.
    QCOMPARE(tray->contextMenu(), nullptr);
    QVERIFY(tray->toolTip().isEmpty());

    const QList<QAction *> actions = desktop.trayMenu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), QStringLiteral("Open"));
    QCOMPARE(actions[0]->data().toInt(), 1);
    QVERIFY(actions[1]->isSeparator());
    QCOMPARE(actions[2]->text(), QStringLiteral("Exit"));
    QCOMPARE(actions[2]->data().toInt(), 3);

    // Events before a listener go nowhere.
    emit tray->activated(QSystemTrayIcon::Trigger);
    // Nothing is checked here; the exact comparison further down would show these two events if
    // they had been kept for a later listener.
    actions[2]->trigger();

    desktop.addTrayListener(&listener);
    QVERIFY(desktop.hasTrayListener());
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::Context);
    actions[0]->trigger();
    actions[2]->trigger();

    // Each activation is expected as a press and a release with id 0, and each menu click as one
    // event with the item's id: two activations and two clicks give six entries.
    const std::vector<std::pair<TrayEvent, int>> expected = {
        {TrayEvent::leftButtonDown, 0}, {TrayEvent::leftButtonUp, 0},
        {TrayEvent::rightButtonDown, 0}, {TrayEvent::rightButtonUp, 0},
        {TrayEvent::menuItemClicked, 1}, {TrayEvent::menuItemClicked, 3},
    };
    QVERIFY(listener.events == expected);

    desktop.popUpTrayMenu();
    // This line is reached only if popUpTrayMenu() returns while the menu is open; a call that ran
    // the menu's own loop would block before hide().
    QTRY_VERIFY(desktop.trayMenu()->isVisible());
    desktop.trayMenu()->hide();
}

void TestDesktopIntegration::openRestoresMinimisedWindow()
{
    QQuickWindow window;
    QtDesktopIntegration desktop;
    QSignalSpy finished(&desktop, &QtDesktopIntegration::windowSetupFinished);
    desktop.attachWindow(&window);
    desktop.startWindowSetup();
    QVERIFY(finished.wait(2000));

    window.showMinimized();
    // Minimising may be confirmed later by the window system, so it is polled; otherwise
    // showWindow() could run on a window not yet minimised.
    QTRY_VERIFY(window.windowStates() & Qt::WindowMinimized);
    desktop.showWindow();
    // Not polled: the minimised state must be gone by the time showWindow() returns.
    QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
    QVERIFY(window.isVisible());
}

void TestDesktopIntegration::dragAreaPassesEventsToContent()
{
    DragAreaWindow fixture;
    QQuickWindow &window = fixture.window;
    RecordingItem *content = fixture.content;
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(50, 50));
    // The exact list also rules out an event delivered twice, once directly and once through the
    // area.
    QCOMPARE(content->seen, (QList<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonRelease}));
}

void TestDesktopIntegration::dragAreaDoubleClickMaximisesAndRestores()
{
    DragAreaWindow fixture;
    QQuickWindow &window = fixture.window;
    RecordingItem *content = fixture.content;
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // On the area itself and on the content inside it alike.
    for (const QPoint at : {QPoint(200, 50), QPoint(50, 50)}) {
        QTest::mouseDClick(&window, Qt::LeftButton, {}, at);
        QTRY_VERIFY(window.windowStates() & Qt::WindowMaximized);
        // The second double click brings the window back to normal, so the next point starts from
        // the same state as the first.
        QTest::mouseDClick(&window, Qt::LeftButton, {}, at);
        QTRY_VERIFY(!(window.windowStates() & Qt::WindowMaximized));
    }
    // The area acts on the double click without swallowing it: the second point lies on the
    // content, which must have seen it as well.
    QVERIFY(content->seen.contains(QEvent::MouseButtonDblClick));
}

// The tray menu is a QMenu, a widget, so the test needs a full QApplication; the guiless main
// would not do.
QTEST_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"

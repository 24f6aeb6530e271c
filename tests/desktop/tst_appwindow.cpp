// The real application on a throwaway X display (Xvfb + openbox + trayer), with the test engine
// in place of the VPN engine: the window as the window manager sees it, the tray menu's "Exit",
// one instance per session, the message channel, and the start-up failure window.

#include "profiles/keyprovider.h"
#include "profiles/securestore.h"
#include "xroundtrip.h"

#include <QColor>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tessaway;

namespace {

// Runs a tool to its end and returns its standard output.
QString run(const QString &program, const QStringList &args, int *status = nullptr, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    if (status)
        *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Runs a tool that must succeed: an empty text, or what went wrong.
QString runFailure(const QString &program, const QStringList &args, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, args);
    const QString command = program + u' ' + args.join(u' ');
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return QStringLiteral("%1: did not end within %2 ms").arg(command).arg(timeoutMs);
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("%1: failed with status %2: %3")
            .arg(command)
            .arg(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1)
            .arg(QString::fromUtf8(p.readAllStandardError()).trimmed());
    return {};
}

#define RUN_OK(program, ...) \
    do { \
        const QString failure_ = runFailure(program, __VA_ARGS__); \
        QVERIFY2(failure_.isEmpty(), qPrintable(failure_)); \
    } while (false)

// The application has handled every X event sent to it so far (see xroundtrip::client).
#define APP_CAUGHT_UP(id) QVERIFY2(xroundtrip::client((id).toULong(nullptr, 0)), "the application did not answer a ping")
// The window manager has handled every request sent to it so far.
#define WM_CAUGHT_UP() QVERIFY2(xroundtrip::windowManager(), "the window manager did not answer")

// Visible top-level windows whose name is exactly `name`.
QStringList windowsNamed(const QString &name)
{
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QStringLiteral("^%1$").arg(name)})
        .split(u'\n', Qt::SkipEmptyParts);
}

QString waitForWindow(const QString &name, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QStringList ids = windowsNamed(name);
        if (!ids.isEmpty())
            return ids.constFirst();
        QTest::qWait(100);
    }
    return {};
}

struct Geometry
{
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
};

Geometry geometryOf(const QString &id)
{
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    auto number = [&](const char *label) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(label)));
        const auto m = re.match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
            number("Height"), info.contains(QStringLiteral("IsViewable"))};
}

QString xProperty(const QString &id, const QString &name)
{
    return run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, name}).trimmed();
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

template<typename T>
void await(QFuture<T> future)
{
    QFutureWatcher<T> watcher;
    QSignalSpy done(&watcher, &QFutureWatcher<T>::finished);
    watcher.setFuture(future);
    if (!future.isFinished())
        QVERIFY(done.wait(15000));
    future.waitForFinished();
}

// The colour of one screen pixel.
QColor pixelAt(int x, int y)
{
    const QString text = run(QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
         QStringLiteral("1x1+%1+%2").arg(x).arg(y), QStringLiteral("-depth"), QStringLiteral("8"),
         QStringLiteral("txt:-")});
    const auto m = QRegularExpression(QStringLiteral("#([0-9A-Fa-f]{6})")).match(text);
    return m.hasMatch() ? QColor(QStringLiteral("#") + m.captured(1)) : QColor();
}

} // namespace

// The desktop portal's settings interface, as far as the colour scheme goes: Read answers a
// variant in a variant, SettingChanged carries it wrapped once.
class DesktopPortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    static constexpr const char *path = "/org/freedesktop/portal/desktop";

    explicit DesktopPortal(uint scheme)
        : m_scheme(scheme)
    {
    }
    ~DesktopPortal() override
    {
        QDBusConnection::sessionBus().unregisterObject(QString::fromLatin1(path));
        QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    bool start()
    {
        return QDBusConnection::sessionBus().registerObject(QString::fromLatin1(path), this,
                                                            QDBusConnection::ExportAllSlots)
            && QDBusConnection::sessionBus().registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    void change(uint scheme)
    {
        m_scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(path),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        QDBusConnection::sessionBus().send(signal);
    }

public Q_SLOTS:
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QString());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(m_scheme))));
    }

private:
    uint m_scheme;
};

class TestAppWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void windowAsTheWindowManagerSeesIt();
    void trayMenuExitEndsAtOnceWithStatusZero();
    void themeFollowsTheDesktop();
    void secondStartRaisesTheFirstAndLeaves();
    void startupFailureIsShownAndStoreUntouched_data();
    void startupFailureIsShownAndStoreUntouched();

private:
    // Starts the copied executable with the test engine variant in `engineDir`.
    void startApp(QProcess &process, const QString &engineDir);
    void endApp(QProcess &process);
    void writeStoreValue(const QString &key, const QString &value);

    QTemporaryDir m_dir;
    QString m_executable;
    QString m_engineLog;
    QString m_storePath;
    std::vector<QProcess *> m_started;
};

void TestAppWindow::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/headless-display.sh");
    QVERIFY(m_dir.isValid());
    // A copy with nothing at ../lib: the run path must not find a real engine, only the test
    // engine named by LD_LIBRARY_PATH (or none at all).
    QDir(m_dir.path()).mkpath(QStringLiteral("bin/assets/images"));
    m_executable = m_dir.filePath(QStringLiteral("bin/tessaway"));
    QVERIFY(QFile::copy(QStringLiteral(TESSAWAY_EXECUTABLE), m_executable));
    QVERIFY(QFile::setPermissions(m_executable, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner));
    for (const QString &name : QDir(QStringLiteral(TESSAWAY_ASSETS_DIR)).entryList(QDir::Files))
        QFile::copy(QDir(QStringLiteral(TESSAWAY_ASSETS_DIR)).filePath(name),
                    m_dir.filePath(QStringLiteral("bin/assets/images/") + name));
    m_engineLog = m_dir.filePath(QStringLiteral("engine.log"));

    // The application's store file in this session's temporary home.
    QCoreApplication::setApplicationName(QStringLiteral("tessaway"));
    m_storePath = SecureStore::defaultFilePath();
    QVERIFY(m_storePath.startsWith(QDir::homePath()));
    QDir().mkpath(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).path());
}

void TestAppWindow::cleanup()
{
    for (QProcess *p : m_started)
        endApp(*p);
    qDeleteAll(m_started);
    m_started.clear();
    QFile::remove(m_storePath);
    QFile::remove(m_engineLog);
}

void TestAppWindow::startApp(QProcess &process, const QString &engineDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), engineDir);
    env.insert(QStringLiteral("TESTENGINE_LOG"), m_engineLog);
    process.setProcessEnvironment(env);
    process.start(m_executable, {});
    QVERIFY(process.waitForStarted());
}

void TestAppWindow::endApp(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
}

void TestAppWindow::writeStoreValue(const QString &key, const QString &value)
{
    SecureStore store(m_storePath, platformKeyProvider(m_storePath));
    await(store.write(key, value));
}

void TestAppWindow::windowAsTheWindowManagerSeesIt()
{
    auto *app = m_started.emplace_back(new QProcess);
    startApp(*app, QStringLiteral(TESTENGINE_DIR_FULL));
    const QString id = waitForWindow(QStringLiteral("brannox"));
    QVERIFY2(!id.isEmpty(), qPrintable(QString::fromUtf8(app->readAllStandardError())));
    // Settled: the application has sent its placement requests, the window manager handled them.
    APP_CAUGHT_UP(id);
    WM_CAUGHT_UP();

    Geometry g = geometryOf(id);
    QCOMPARE(g.width, 375);
    QCOMPARE(g.height, 667);
    QVERIFY(g.viewable);

    // Centred in the work area (the screen minus the tray host's strip).
    const QStringList area =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")})
            .section(u'=', 1).split(u',', Qt::SkipEmptyParts);
    QVERIFY(area.size() >= 4);
    const int ax = area[0].trimmed().toInt(), ay = area[1].trimmed().toInt();
    const int aw = area[2].trimmed().toInt(), ah = area[3].trimmed().toInt();
    QVERIFY2(qAbs(g.x - (ax + (aw - 375) / 2)) <= 1, qPrintable(QString::number(g.x)));
    QVERIFY2(qAbs(g.y - (ay + (ah - 667) / 2)) <= 1, qPrintable(QString::number(g.y)));

    // No title bar or border from the window manager.
    QCOMPARE(xProperty(id, QStringLiteral("_NET_FRAME_EXTENTS")),
             QStringLiteral("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"));
    // Listed in the task bar.
    QVERIFY(!xProperty(id, QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("SKIP_TASKBAR")));

    // Not resizable: fixed size hints, and a resize request changes nothing.
    const QString hints = xProperty(id, QStringLiteral("WM_NORMAL_HINTS"));
    QVERIFY2(hints.contains(QStringLiteral("minimum size: 375 by 667")), qPrintable(hints));
    QVERIFY2(hints.contains(QStringLiteral("maximum size: 375 by 667")), qPrintable(hints));
    RUN_OK(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), id, QStringLiteral("600"), QStringLiteral("400")});
    WM_CAUGHT_UP();
    APP_CAUGHT_UP(id);
    g = geometryOf(id);
    QCOMPARE(QSize(g.width, g.height), QSize(375, 667));

    // A close request through the window manager is refused: once the window manager has passed
    // it on and the application has handled it, both are still there.
    RUN_OK(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), id});
    WM_CAUGHT_UP();
    APP_CAUGHT_UP(id);
    QCOMPARE(app->state(), QProcess::Running);
    QVERIFY(geometryOf(id).viewable);
    QCOMPARE(windowsNamed(QStringLiteral("brannox")).size(), 1);

    // The message channel answers the README's call.
    int status = -1;
    const QString reply = run(QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("com.brannox.demo"),
         QStringLiteral("--object-path"), QStringLiteral("/com/brannox/demo/vpn"), QStringLiteral("--method"),
         QStringLiteral("com.brannox.demo.vpn.statusChanged"), QStringLiteral("{'connected': <true>}")}, &status);
    QCOMPARE(status, 0);
    QCOMPARE(reply.trimmed(), QStringLiteral("()"));

    // What it looks like, for people to check.
    QDir().mkpath(QStringLiteral(TESSAWAY_SCREENSHOT_DIR));
    RUN_OK(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                      QStringLiteral(TESSAWAY_SCREENSHOT_DIR "/tst_appwindow.png")});
}

void TestAppWindow::trayMenuExitEndsAtOnceWithStatusZero()
{
    // A profile stored as connected loads disconnected (no tunnel outlives the process), so
    // Exit has no connection to end: no engine call, and nothing saved that was not queued.
    writeStoreValue(QStringLiteral("profiles"),
        QStringLiteral(R"([{"id":"7b0e6a1c-4f1e-4c52-9d3f-2a4b8f0c1d2e","type":"openconnect","name":"office",)"
                       R"("connected":true,"remotes":[{"host":"vpn.example.org"}]}])"));
    const QByteArray storeBefore = fileBytes(m_storePath);
    QVERIFY(!storeBefore.isEmpty());

    auto *app = m_started.emplace_back(new QProcess);
    startApp(*app, QStringLiteral(TESTENGINE_DIR_FULL));
    const QString id = waitForWindow(QStringLiteral("brannox"));
    QVERIFY2(!id.isEmpty(), qPrintable(QString::fromUtf8(app->readAllStandardError())));

    // The application's tray window is mapped beside its main window (it comes after the
    // window's first frame) before the tray host is searched for it.
    // The application's visible top-level X windows.
    const auto visibleWindows = [&] {
        return run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(app->processId())})
            .split(u'\n', Qt::SkipEmptyParts).size();
    };
    // The tray's window may be made again as its icon changes after the start: the count is
    // taken once it has held still for a few reads.
    qsizetype windowsBefore = 0;
    int steadyReads = 0;
    QDeadlineTimer mapped(10000);
    while (steadyReads < 3 && !mapped.hasExpired()) {
        const qsizetype now = visibleWindows();
        steadyReads = now == 2 && now == windowsBefore ? steadyReads + 1 : 0;
        windowsBefore = now;
        if (steadyReads < 3)
            QTest::qWait(100);
    }
    QCOMPARE(windowsBefore, 2);

    // The tray icon is the XEmbed window docked in trayer.
    QString icon;
    QDeadlineTimer deadline(10000);
    while (icon.isEmpty() && !deadline.hasExpired()) {
        const QStringList trayer = run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), QStringLiteral("trayer")})
            .split(u'\n', Qt::SkipEmptyParts);
        for (const QString &t : trayer) {
            const QString tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-children"), QStringLiteral("-id"), t});
            const auto m = QRegularExpression(QStringLiteral("^\\s+(0x[0-9a-f]+) .*\\b(\\d+)x(\\d+)\\+"),
                                              QRegularExpression::MultilineOption).match(tree);
            if (m.hasMatch())
                icon = m.captured(1);
        }
        if (icon.isEmpty())
            QTest::qWait(200);
    }
    QVERIFY2(!icon.isEmpty(), "no icon docked in the tray host");
    const Geometry ig = geometryOf(icon);
    const QString cx = QString::number(ig.x + ig.width / 2), cy = QString::number(ig.y + ig.height / 2);
    RUN_OK(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), cx, cy});

    // A left or a right click pops the menu up: "Open" first, "Exit" last.
    const auto chooseFromTrayMenu = [&](const QString &key, const QString &button) {
        const qsizetype before = visibleWindows();
        // A middle click first: Qt takes a left press soon after the previous left press (this
        // function's last call) for a double click, which pops nothing up; after a press of
        // another button it cannot.
        RUN_OK(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), cx, cy, QStringLiteral("click"),
                                           QStringLiteral("2"), QStringLiteral("click"), button});
        QTRY_VERIFY2_WITH_TIMEOUT(visibleWindows() > before, qPrintable(QStringLiteral("no tray menu to choose %1 from").arg(key)), 10000);
        APP_CAUGHT_UP(id); // the menu has taken the keyboard
        RUN_OK(QStringLiteral("xdotool"), {QStringLiteral("key"), key, QStringLiteral("Return")});
    };

    // "Open" brings a minimised window back.
    RUN_OK(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), id});
    QTRY_VERIFY_WITH_TIMEOUT(!geometryOf(id).viewable, 5000);
    chooseFromTrayMenu(QStringLiteral("Down"), QStringLiteral("3"));
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(geometryOf(id).viewable, 5000);
    QCOMPARE(app->state(), QProcess::Running);

    chooseFromTrayMenu(QStringLiteral("Up"), QStringLiteral("1"));
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(app->waitForFinished(5000), "Exit did not end the application");
    QCOMPARE(app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(app->exitCode(), 0);

    const QString log = QString::fromUtf8(fileBytes(m_engineLog));
    QVERIFY2(log.contains(QStringLiteral("initLogger")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("vpnDisconnect")), qPrintable(log));
    QCOMPARE(fileBytes(m_storePath), storeBefore);
}

void TestAppWindow::themeFollowsTheDesktop()
{
    // Nothing stored: the theme mode is "system", which follows the desktop's preference.
    DesktopPortal portal(2); // light
    QVERIFY(portal.start());

    auto *app = m_started.emplace_back(new QProcess);
    startApp(*app, QStringLiteral(TESTENGINE_DIR_FULL));
    const QString id = waitForWindow(QStringLiteral("brannox"));
    QVERIFY(!id.isEmpty());
    APP_CAUGHT_UP(id);
    WM_CAUGHT_UP();
    const Geometry g = geometryOf(id);
    // Below the page's label, on the page background.
    const int x = g.x + 20, y = g.y + g.height - 20;
    QTRY_VERIFY_WITH_TIMEOUT(pixelAt(x, y).lightness() > 200, 5000);

    portal.change(1); // dark
    QTRY_VERIFY2_WITH_TIMEOUT(pixelAt(x, y).lightness() < 80,
                              qPrintable(QString::fromUtf8(app->readAllStandardError())), 5000);
    QDir().mkpath(QStringLiteral(TESSAWAY_SCREENSHOT_DIR));
    RUN_OK(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                      QStringLiteral(TESSAWAY_SCREENSHOT_DIR "/tst_appwindow-dark.png")});

    portal.change(2);
    QTRY_VERIFY_WITH_TIMEOUT(pixelAt(x, y).lightness() > 200, 5000);
}

void TestAppWindow::secondStartRaisesTheFirstAndLeaves()
{
    auto *first = m_started.emplace_back(new QProcess);
    startApp(*first, QStringLiteral(TESTENGINE_DIR_FULL));
    const QString id = waitForWindow(QStringLiteral("brannox"));
    QVERIFY(!id.isEmpty());
    // Minimised, so that the second start visibly brings it back.
    RUN_OK(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), id});
    QTRY_VERIFY_WITH_TIMEOUT(!geometryOf(id).viewable, 5000);

    auto *second = m_started.emplace_back(new QProcess);
    startApp(*second, QStringLiteral(TESTENGINE_DIR_FULL));
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(QString::fromUtf8(second->readAllStandardOutput()).contains(QStringLiteral("already running")));

    QCOMPARE(first->state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(geometryOf(id).viewable, 5000);
    QCOMPARE(windowsNamed(QStringLiteral("brannox")).size(), 1);
    // Only the first one ever opened the engine.
    QCOMPARE(QString::fromUtf8(fileBytes(m_engineLog)).count(QStringLiteral("initLogger")), 1);
}

void TestAppWindow::startupFailureIsShownAndStoreUntouched_data()
{
    QTest::addColumn<QString>("engineDir");
    QTest::addColumn<QString>("storeKey");   // "" : no value written
    QTest::addColumn<QString>("storeValue");
    QTest::addColumn<bool>("corruptStore");
    QTest::addColumn<QStringList>("expected"); // pieces of the message

    const QString full = QStringLiteral(TESTENGINE_DIR_FULL);
    QTest::newRow("engine library missing")
        << QStringLiteral(TESTENGINE_DIR_MISSING) << QString() << QString() << false
        << QStringList{QStringLiteral("libcorlith"), QStringLiteral("could not be opened")};
    QTest::newRow("initLogger missing")
        << QStringLiteral(TESTENGINE_DIR_NO_INITLOGGER) << QString() << QString() << false
        << QStringList{QStringLiteral("initLogger")};
    QTest::newRow("store file damaged")
        << full << QStringLiteral("passcode") << QStringLiteral("1234") << true
        << QStringList{QStringLiteral("stored settings could not be read")};
    QTest::newRow("unknown theme name")
        << full << QStringLiteral("themeMode") << QStringLiteral("Dark") << false
        << QStringList{QStringLiteral("stored settings could not be read")};
    QTest::newRow("profile list not JSON")
        << full << QStringLiteral("profiles") << QStringLiteral("[{") << false
        << QStringList{QStringLiteral("stored settings could not be read")};
    // Read after the window's first rows: the same failure, and the window does not stay.
    QString longList = QStringLiteral("[");
    for (int i = 0; i < 40; ++i)
        longList += QStringLiteral(R"({"id":"p%1","type":"ikev2","name":"P%1","connected":false,"logLevel":null,)"
                                   R"("logPath":null,"local":null,"remotes":null,"lastErr":null},)").arg(i);
    QTest::newRow("profile list with a fault after its first screenful")
        << full << QStringLiteral("profiles") << longList + QStringLiteral("3]") << false
        << QStringList{QStringLiteral("stored settings could not be read"), QStringLiteral("element")};
}

void TestAppWindow::startupFailureIsShownAndStoreUntouched()
{
    QFETCH(QString, engineDir);
    QFETCH(QString, storeKey);
    QFETCH(QString, storeValue);
    QFETCH(bool, corruptStore);
    QFETCH(QStringList, expected);

    if (!storeKey.isEmpty())
        writeStoreValue(storeKey, storeValue);
    if (corruptStore) {
        QByteArray bytes = fileBytes(m_storePath);
        QVERIFY(bytes.size() > 40);
        for (int i = bytes.size() - 20; i < bytes.size() - 10; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        QFile f(m_storePath);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    const QByteArray storeBefore = fileBytes(m_storePath);

    auto *app = m_started.emplace_back(new QProcess);
    startApp(*app, engineDir);
    const QString id = waitForWindow(QStringLiteral("Tessaway"));
    QVERIFY2(!id.isEmpty(), "no failure window");
    QVERIFY(windowsNamed(QStringLiteral("brannox")).isEmpty());

    QString err;
    QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(app->readAllStandardError()),
                              err.contains(QStringLiteral("Tessaway could not start."))), 5000);
    for (const QString &piece : expected)
        QVERIFY2(err.contains(piece), qPrintable(err));

    // Closing the window ends the application with a failure status.
    RUN_OK(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), id});
    QVERIFY(app->waitForFinished(10000));
    QCOMPARE(app->exitStatus(), QProcess::NormalExit);
    QVERIFY(app->exitCode() != 0);
    QCOMPARE(fileBytes(m_storePath), storeBefore);
}

QTEST_MAIN(TestAppWindow)
#include "tst_appwindow.moc"

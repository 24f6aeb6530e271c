// The shared objects the built application maps at start. The store's key is read from the
// Secret Service over QtDBus: libsecret, GIO, GObject and the rest they bring are never mapped,
// and GLib's "gmain" and "gdbus" threads never run. Qt Charts (with Qt OpenGL Widgets) is not
// among the executable's needed libraries: the QML engine loads it when a detail screen first
// shows its chart. The real executable runs offscreen in this private session on a store that
// must be decrypted with the key from the keyring, until its window's first frame. Also which
// file of the icon font it draws from.

#include "profiles/keyprovider.h"
#include "profiles/securestore.h"

#include "support/await.h"
#include "support/mappedfiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaway;

namespace {

// What libsecret would bring: never mapped.
const char *const secretLibraries[] = {"libsecret-1", "libgio-2", "libgobject-2", "libgmodule-2",
                                       "libmount", "libselinux", "libblkid"};
const char *const chartLibraries[] = {"libQt6Charts", "libQt6OpenGLWidgets"};

// The names of the process's threads.
QStringList threadNames(qint64 pid)
{
    QStringList names;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}


} // namespace

class TestStartLibraries : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Never the host's connection service.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    }

    // What the loader brings in with the executable, before any of its code runs.
    void notNeededByTheExecutable()
    {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {QStringLiteral(TESSAWAY_EXECUTABLE)});
        QVERIFY(ldd.waitForFinished(10000));
        const QString needed = QString::fromLocal8Bit(ldd.readAllStandardOutput());
        QVERIFY2(needed.contains(QLatin1String("libQt6Quick")), qPrintable(needed));
        for (const char *library : secretLibraries)
            QVERIFY2(!needed.contains(QLatin1String(library)), library);
        for (const char *library : chartLibraries)
            QVERIFY2(!needed.contains(QLatin1String(library)), library);
    }

    // The running application at its first frame: the store opened (its key read from the
    // keyring), the window drawn, neither libsecret's libraries nor Qt Charts mapped, no GLib
    // D-Bus threads.
    void atTheFirstFrame()
    {
        QCoreApplication::setApplicationName(QStringLiteral("tessaway"));
        const QString storePath = SecureStore::defaultFilePath();
        QVERIFY(storePath.startsWith(QDir::homePath()));
        QVERIFY(QDir().mkpath(QFileInfo(storePath).path()));
        {
            SecureStore store(storePath, platformKeyProvider(storePath));
            testsupport::await(store.write(QStringLiteral("profiles"),
                QStringLiteral(R"([{"id":"7b0e6a1c-4f1e-4c52-9d3f-2a4b8f0c1d2e","type":"openconnect",)"
                               R"("name":"office","remotes":[{"host":"vpn.example.org"}]}])")));
        }
        QVERIFY(QFile::exists(storePath));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString marker = dir.filePath(QStringLiteral("first-frame"));
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSAWAY_BENCH_FIRST_FRAME"), marker);
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(TESSAWAY_EXECUTABLE), {});
        QVERIFY(app.waitForStarted());
        const auto end = qScopeGuard([&app] {
            app.kill();
            app.waitForFinished();
        });

        QDeadlineTimer deadline(30000);
        while (!QFile::exists(marker) && app.state() == QProcess::Running && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY2(QFile::exists(marker), "the window drew no frame (the store did not open?)");
        QCOMPARE(app.state(), QProcess::Running);

        const qint64 pid = app.processId();
        for (const char *library : chartLibraries)
            QVERIFY2(tessaway::test::mappedFiles(QLatin1String(library), pid).isEmpty(),
                     qPrintable(tessaway::test::mappedFiles(QLatin1String(library), pid).join(u' ')));
        for (const char *library : secretLibraries)
            QVERIFY2(tessaway::test::mappedFiles(QLatin1String(library), pid).isEmpty(),
                     qPrintable(tessaway::test::mappedFiles(QLatin1String(library), pid).join(u' ')));
        const QStringList threads = threadNames(pid);
        QVERIFY2(threads.size() > 1, qPrintable(threads.join(u' ')));
        QVERIFY2(!threads.contains(QLatin1String("gmain")) && !threads.contains(QLatin1String("gdbus")),
                 qPrintable(threads.join(u' ')));
        // The icons drawn from the icon font's TrueType file, mapped as it is, not from its WOFF2
        // form inflated into the heap (the three are installed under one family name).
        QVERIFY2(!tessaway::test::mappedFiles(QStringLiteral("MaterialIcons-Regular.ttf"), pid).isEmpty(),
                 qPrintable(tessaway::test::mappedFiles(QStringLiteral("MaterialIcons"), pid).join(u' ')));
        QVERIFY2(tessaway::test::mappedFiles(QStringLiteral("MaterialIcons-Regular.woff"), pid).isEmpty(),
                 qPrintable(tessaway::test::mappedFiles(QStringLiteral("MaterialIcons"), pid).join(u' ')));
    }
};

QTEST_GUILESS_MAIN(TestStartLibraries)
#include "tst_startlibraries.moc"

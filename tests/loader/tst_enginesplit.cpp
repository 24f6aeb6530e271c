// libcorlith.so as built, loaded the way the application loads it: light until the first connect.
// Before any vpnConnect, initLogger, vpnStatus and vpnDisconnect answer without the engine proper
// (libcorlith-engine.so) or libopenconnect in the process; the first vpnConnect loads both from
// the folder libcorlith.so itself was loaded from, and from nowhere else (not from the current
// directory, which holds a real engine, when libcorlith.so is a copy standing alone).

#include "support/mappedfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Engine {
    void *handle = nullptr;
    void (*initLogger)() = nullptr;
    const char *(*vpnConnect)(const char *) = nullptr;
    void (*vpnDisconnect)() = nullptr;
    const char *(*vpnStatus)() = nullptr;

    bool open(const QString &path)
    {
        handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        initLogger = reinterpret_cast<void (*)()>(dlsym(handle, "initLogger"));
        vpnConnect = reinterpret_cast<const char *(*)(const char *)>(dlsym(handle, "vpnConnect"));
        vpnDisconnect = reinterpret_cast<void (*)()>(dlsym(handle, "vpnDisconnect"));
        vpnStatus = reinterpret_cast<const char *(*)()>(dlsym(handle, "vpnStatus"));
        return initLogger && vpnConnect && vpnDisconnect && vpnStatus;
    }
};

// A request the engine refuses at once (it does not parse), handed over as the application does.
const char *badRequest()
{
    return strdup("not a connect request");
}

} // namespace

class TestEngineSplit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Never the host's connection service.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    }

    void lightUntilTheFirstConnect()
    {
        QVERIFY2(tessaway::test::mappedFiles(QStringLiteral("libopenconnect")).isEmpty(), "libopenconnect mapped by the test itself");
        Engine engine;
        QVERIFY2(engine.open(QStringLiteral(ENGINE_LIBRARY)), dlerror());
        // What libcorlith.so itself needs: no libopenconnect, GnuTLS, OpenSSL or libdbus.
        for (const char *heavy : {"libcorlith-engine", "libopenconnect", "libgnutls", "libcrypto", "libdbus"})
            QVERIFY2(tessaway::test::mappedFiles(QLatin1String(heavy)).isEmpty(), heavy);

        engine.initLogger();
        const QByteArray status = engine.vpnStatus();
        QVERIFY2(status.contains("\"state\":\"disconnected\""), status.constData());
        QVERIFY2(status.contains("\"bytesSent\":0"), status.constData());
        engine.vpnDisconnect();
        engine.vpnDisconnect();
        QVERIFY(tessaway::test::mappedFiles(QStringLiteral("libcorlith-engine")).isEmpty());
        QVERIFY(tessaway::test::mappedFiles(QStringLiteral("libopenconnect")).isEmpty());

        const QByteArray closing = engine.vpnConnect(badRequest());
        QVERIFY2(!closing.isEmpty(), "a request that does not parse closes with a message");
        QVERIFY2(!closing.contains("could not be loaded"), closing.constData());
        const QString beside = QFileInfo(QStringLiteral(ENGINE_LIBRARY)).absolutePath()
            + QStringLiteral("/libcorlith-engine.so");
        QCOMPARE(tessaway::test::mappedFiles(QStringLiteral("libcorlith-engine")), QStringList{beside});
        QVERIFY(!tessaway::test::mappedFiles(QStringLiteral("libopenconnect")).isEmpty());

        // From now on the engine answers, with the same report while nothing runs.
        QVERIFY2(QByteArray(engine.vpnStatus()).contains("\"state\":\"disconnected\""), engine.vpnStatus());
        engine.vpnDisconnect();
        engine.initLogger();
        QVERIFY(!QByteArray(engine.vpnConnect(badRequest())).isEmpty());
    }

    // A copy of libcorlith.so with no engine beside it, started from a folder that holds one: the
    // connect closes with a message naming the missing file, the status still answers.
    void engineOnlyFromItsOwnFolder()
    {
        QTemporaryDir alone;
        QVERIFY(alone.isValid());
        const QString copy = alone.filePath(QStringLiteral("libcorlith.so"));
        QVERIFY(QFile::copy(QStringLiteral(ENGINE_LIBRARY), copy));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QFileInfo(QStringLiteral(ENGINE_LIBRARY)).absolutePath()));
        QVERIFY(QFile::exists(QStringLiteral("libcorlith-engine.so")));
        const QStringList enginesBefore = tessaway::test::mappedFiles(QStringLiteral("libcorlith-engine"));

        Engine engine;
        QVERIFY2(engine.open(copy), dlerror());
        engine.initLogger();
        for (int attempt = 0; attempt < 2; ++attempt) { // a failed load is tried again, and fails again
            const QByteArray closing = engine.vpnConnect(badRequest());
            QVERIFY2(closing.startsWith("The VPN engine could not be loaded ("), closing.constData());
            QVERIFY2(closing.contains(QFile::encodeName(alone.filePath(QStringLiteral("libcorlith-engine.so")))),
                     closing.constData());
        }
        QVERIFY2(QByteArray(engine.vpnStatus()).contains("\"state\":\"disconnected\""), engine.vpnStatus());
        engine.vpnDisconnect();
        QCOMPARE(tessaway::test::mappedFiles(QStringLiteral("libcorlith-engine")), enginesBefore);
        QVERIFY(QDir::setCurrent(before));
    }
};

QTEST_GUILESS_MAIN(TestEngineSplit)
#include "tst_enginesplit.moc"

// The application's own way to the engine, against the real engine and a real gateway (inside
// lab.sh): NativeVpnBindings opens libcorlith.so by bare name, the connect worker hands the
// request over and runs vpnConnect on its own thread, and the closing message comes back
// through a ResultPort on this thread's event loop, followed by the worker's end notice.
#include "app_listener.h"
#include "engine_client.h"
#include "lab_mounts.h"

#include "engine/connectworker.h"
#include "engine/nativevpnbindings.h"
#include "engine/resultport.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <memory>

namespace e2e = tessaway::e2e;
using tessaway::NativeVpnBindings;
using tessaway::ResultPort;

namespace {

// What a port delivered, in order: "message <tag> <text>" and "ended <tag>".
class Deliveries {
public:
    explicit Deliveries(ResultPort &port)
    {
        QObject::connect(&port, &ResultPort::received, &port, [this](quint64 tag, const QString &message) {
            list << QStringLiteral("message %1 %2").arg(tag).arg(message).trimmed();
        });
        QObject::connect(&port, &ResultPort::ended, &port, [this](quint64 tag) { list << QStringLiteral("ended %1").arg(tag); });
    }
    QStringList list;
};

// The engine's state as the application reads it, with bindings of the calling thread's own.
QString engineState()
{
    NativeVpnBindings bindings(NativeVpnBindings::openLibrary());
    return QString::fromStdString(e2e::Json::parse(bindings.vpnStatus().toStdString()).value("state", ""));
}

} // namespace

class TestAppEngineE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<NativeVpnBindings> m_ui; // the UI thread's bindings
    std::unique_ptr<e2e::AppListener> m_app;
    int m_case = 0;

    tessaway::Json request()
    {
        return e2e::baseRequest(e2e::env("LAB_DIR") + "/app-engine-" + std::to_string(++m_case) + ".log");
    }

private slots:
    void initTestCase()
    {
        if (e2e::env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_ui = std::make_unique<NativeVpnBindings>(NativeVpnBindings::openLibrary());
        m_ui->initLogger();
        m_app = std::make_unique<e2e::AppListener>([] { return engineState().toStdString(); });
    }

    void cleanup() { LAB_MOUNTS_STILL_OWN(); }

    void init()
    {
        if (m_app)
            m_app->clear();
    }

    // Connect, see the tunnel up (and the application told so), disconnect: the closing
    // message "" comes back for this connection's tag, then its end notice.
    void connectAndDisconnect()
    {
        ResultPort port;
        Deliveries got(port);
        tessaway::startConnectWorker(request(), 7, port.sender());
        QVERIFY2(QTest::qWaitFor([] { return engineState() == "connected"; }, 15000), qPrintable(got.list.join("; ")));
        QVERIFY2(m_app->waitForCalls(1, std::chrono::seconds(5)), "the application was not told that the tunnel is up");
        QCOMPARE(m_app->calls().front().snapshot, std::string("connected"));
        QVERIFY(got.list.isEmpty());

        m_ui->vpnDisconnect();
        QTRY_COMPARE_WITH_TIMEOUT(got.list.size(), 2, 10000);
        QCOMPARE(got.list, (QStringList{"message 7", "ended 7"}));
        QCOMPARE(engineState(), QString("disconnected"));
        QCOMPARE(m_app->calls().size(), size_t(1));
        QVERIFY(e2e::waitForNoSessions(e2e::env("LAB_OCCTL_MAIN")));
    }

    // A connection that fails by itself: its sentence comes back whole through the bindings'
    // strict reading, and nobody is told of a tunnel.
    void failureComesBack()
    {
        ResultPort port;
        Deliveries got(port);
        tessaway::Json req = request();
        req["password"] = "wrong-Passw0rd";
        tessaway::startConnectWorker(req, 8, port.sender());
        QTRY_COMPARE_WITH_TIMEOUT(got.list.size(), 2, 20000);
        QCOMPARE(got.list, (QStringList{"message 8 The gateway rejected the user name or password.", "ended 8"}));
        QCOMPARE(m_app->calls().size(), size_t(0));
        QVERIFY(e2e::waitForNoSessions(e2e::env("LAB_OCCTL_MAIN")));
    }

    void cleanupTestCase()
    {
        if (!e2e::env("LAB_DIR").empty())
            QCOMPARE(e2e::run("ip -o link show type tun"), std::string());
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestAppEngineE2E)
#include "tst_app_engine_e2e.moc"

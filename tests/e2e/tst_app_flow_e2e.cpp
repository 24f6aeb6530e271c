// The road of one connection through the application's own state, service and message channel,
// against the real engine and a real gateway (inside lab.sh, in a private session with a
// keyring): the switch goes on, the engine reports the tunnel up on the session bus, the
// application opens the profile's detail screen, the status report carries traffic figures, and
// the end of the connection (by the user, or by the gateway) comes back to the profile; a switch
// turned off while the login hangs ends it.
#include "engine_client.h"
#include "lab_mounts.h"
#include "silent_gateway.h"

#include "app/appstate.h"
#include "app/connectionstate.h"
#include "app/navigator.h"
#include "engine/vpnservice.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "support/await.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <dirent.h>
#include <memory>

namespace e2e = tessaway::e2e;
using namespace tessaway;
using testsupport::await;

class TestAppFlowE2E : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<VpnService> m_service;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<Navigator> m_navigator;
    ProfilePtr m_profile;

    bool tunnelUpAndDetailOpen()
    {
        return m_state->tunnelUp(*m_profile)
               && m_navigator->topName() == QLatin1String(Routes::profileDetailRoute)
               && m_navigator->top().argument == QVariant(m_profile->id);
    }

    QString engineState()
    {
        const QString report = await(m_state->profileStatus(m_profile));
        return QString::fromStdString(e2e::Json::parse(report.toStdString()).value("state", ""));
    }

    // The threads of this process.
    static int threadCount()
    {
        int n = 0;
        if (DIR *d = opendir("/proc/self/task")) {
            while (const dirent *e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

private slots:
    void initTestCase()
    {
        if (e2e::env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        const QString storePath = m_dir.filePath(QStringLiteral("settings.store"));
        VpnServiceOptions options;
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(storePath, platformKeyProvider(storePath)));
        options.installChannel = true;
        m_service = std::make_unique<VpnService>(std::move(options));
        QVERIFY(m_service->channelInstalled());
        m_state = std::make_unique<AppState>(*m_service);
        await(m_state->loadFromStore());
        // The user has unlocked, as turning a switch on asks: a tunnel that comes up while
        // locked shows its detail screen only after the unlock.
        m_state->setLocked(false);
        m_navigator = std::make_unique<Navigator>();
        m_navigator->addObserver(&m_state->routeObserver());

        Profile p = Profile::create(QStringLiteral("lab"), QString::fromStdString(e2e::env("LAB_GATEWAY")));
        p.logLevel = QStringLiteral("Debug");
        p.logPath = QString::fromStdString(e2e::env("LAB_DIR") + "/app-flow.log");
        EndpointConfig local = EndpointConfig::withDefaults();
        local.username = QStringLiteral("alice");
        local.password = QStringLiteral("alice-Secr3t");
        local.caCert = QString::fromStdString(e2e::readFile(e2e::env("LAB_DIR") + "/ca.pem"));
        p.local = std::make_shared<EndpointConfig>(local);
        m_profile = std::make_shared<Profile>(p);
        await(m_state->addProfile(m_profile));
    }

    void cleanup() { LAB_MOUNTS_STILL_OWN(); }

    // On, up, detail screen open, figures in the report; off, and nothing left behind.
    void userConnectsAndDisconnects()
    {
        await(m_state->connectProfile(m_profile));
        QVERIFY(m_profile->connected);
        QTRY_VERIFY_WITH_TIMEOUT(tunnelUpAndDetailOpen(), 20000);
        QVERIFY(!m_state->connectionPending(*m_profile));
        QCOMPARE(engineState(), QStringLiteral("connected"));
        const e2e::Json report = e2e::Json::parse(await(m_state->profileStatus(m_profile)).toStdString());
        QVERIFY(report["Stat"]["bytesSent"].is_number_integer());
        QVERIFY(report["Stat"]["bytesReceived"].is_number_integer());

        await(m_state->disconnectProfile(m_profile));
        QVERIFY(!m_profile->connected);
        QCOMPARE(m_profile->lastErr, OptText());
        QVERIFY(!m_state->currentProfile().value());
        QVERIFY(!m_service->hasLiveConnection());
        QCOMPARE(e2e::run("ip -o link show type tun"), std::string());
        QVERIFY(e2e::waitForNoSessions(e2e::env("LAB_OCCTL_MAIN")));
        m_navigator->pop();
    }

    // The gateway throws the user out: the switch goes off with the gateway's sentence.
    void gatewayEndsTheSession()
    {
        await(m_state->connectProfile(m_profile));
        QTRY_VERIFY_WITH_TIMEOUT(tunnelUpAndDetailOpen(), 20000);
        QSignalSpy ended(m_service.get(), &VpnService::connectionEnded);
        e2e::run("occtl -s " + e2e::env("LAB_OCCTL_MAIN") + " disconnect user alice");
        QVERIFY(ended.wait(20000));
        QVERIFY(!m_profile->connected);
        QVERIFY2(m_profile->lastErr && m_profile->lastErr->startsWith(QLatin1String("The gateway ended the session")),
                 qPrintable(m_profile->lastErr.value_or(QStringLiteral("(none)"))));
        QVERIFY(!m_state->currentProfile().value());
        QVERIFY(!m_state->connectionPending(*m_profile));
        QCOMPARE(e2e::run("ip -o link show type tun"), std::string());
        m_navigator->pop();
    }

    // The switch turned off while the login hangs at a gateway that completed TLS and then never
    // answers: the row reads off within 3 s and stays off (nothing turns it back on with "could
    // not be ended"), the engine has ended the attempt (the gateway sees the connection closed,
    // no thread of it is left) and the next connect comes up.
    void switchOffDuringHangingLogin_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("silent after the TLS handshake") << int(e2e::SilentGateway::Mode::AfterTls);
        QTest::newRow("one byte a second") << int(e2e::SilentGateway::Mode::Drip);
        QTest::newRow("silent in the TLS handshake") << int(e2e::SilentGateway::Mode::DuringTls);
    }
    void switchOffDuringHangingLogin()
    {
        QFETCH(int, mode);
        e2e::SilentGateway gateway{e2e::SilentGateway::Mode(mode)};
        Profile q = Profile::create(QStringLiteral("silent"), QStringLiteral("127.0.0.1:%1").arg(gateway.port()));
        q.logLevel = QStringLiteral("Debug");
        q.logPath = QString::fromStdString(e2e::env("LAB_DIR") + "/app-flow-silent.log");
        q.local->username = QStringLiteral("alice");
        q.local->password = QStringLiteral("alice-Secr3t");
        q.local->insecureSkipVerify = true;
        const auto silent = std::make_shared<Profile>(q);
        await(m_state->addProfile(silent));
        ConnectionStatus status(*m_state);
        const int threads = threadCount();

        await(m_state->connectProfile(silent));
        QVERIFY(gateway.waitForRequest(std::chrono::milliseconds(10000)));
        QCOMPARE(status.summaryOf(*silent), QStringLiteral("Connecting…"));
        QElapsedTimer since;
        since.start();
        status.disconnect(); // the row's switch
        QVERIFY(!silent->connected);
        QTRY_VERIFY_WITH_TIMEOUT(status.summaryOf(*silent).isEmpty(), 3000);
        qInfo("the row read off %lld ms after the switch", static_cast<long long>(since.elapsed()));
        QVERIFY(!m_service->hasLiveConnection());
        QCOMPARE(status.phaseName(), QStringLiteral("off"));
        // Off for good: the bound of the end's wait passes and nothing comes back.
        while (since.elapsed() < 7000) {
            QTest::qWait(100);
            QVERIFY2(!silent->connected, "the switch turned back on");
            QCOMPARE(silent->lastErr, OptText());
        }
        QVERIFY2(gateway.waitForHangUp(std::chrono::milliseconds(1000)), "the login's connection is still open");
        QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threads, 2000);
        await(m_state->removeProfile(silent));

        userConnectsAndDisconnects();
    }

    // Exit with the tunnel up: the connection is ended before the end of the process.
    void exitEndsTheTunnel()
    {
        await(m_state->connectProfile(m_profile));
        QTRY_VERIFY_WITH_TIMEOUT(tunnelUpAndDetailOpen(), 20000);
        QSignalSpy ready(m_service.get(), &VpnService::exitReady);
        m_service->exitApplication();
        QVERIFY(ready.wait(10000));
        QVERIFY(!m_service->hasLiveConnection());
        QCOMPARE(e2e::run("ip -o link show type tun"), std::string());
        QVERIFY(e2e::waitForNoSessions(e2e::env("LAB_OCCTL_MAIN")));
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestAppFlowE2E)
#include "tst_app_flow_e2e.moc"

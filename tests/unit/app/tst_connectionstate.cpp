// The connection's phases and one-line text (tables), and the ConnectionStatus following a real
// AppState on the test engine: connecting, up with the report's address and start, reconnecting
// and back, dropped by the gateway, ended by the user; each event signal once, where it belongs.
#include "app/appstate.h"
#include "app/connectionstate.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "support/appfixture.h"
#include "support/await.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessaway;
using testsupport::await;

class TestConnectionState : public QObject
{
    Q_OBJECT

    testsupport::AppFixture m_app;

    ProfilePtr add(const QString &name)
    {
        auto p = std::make_shared<Profile>(Profile::create(name, name.toLower() + QStringLiteral(".example.com")));
        await(m_app.state->addProfile(p));
        return p;
    }

    void reportUp() { m_app.service->handleChannelCall(QStringLiteral("statusChanged"), QVariantMap{{"connected", true}}); }

private slots:
    void initTestCase() { m_app.setUpOnce(); }
    void init() { m_app.setUp(); }
    void cleanup() { m_app.tearDown(); }

    void phaseOfFacts_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("engineState");
        QTest::addColumn<QString>("lastErr"); // "-" for none
        QTest::addColumn<QString>("phase");
        QTest::newRow("off") << false << false << false << "" << "-" << "off";
        QTest::newRow("off, empty error") << false << false << false << "" << "" << "off";
        QTest::newRow("failed") << false << false << false << "" << "Login failed" << "failed";
        QTest::newRow("ending") << false << true << true << "connected" << "-" << "ending";
        QTest::newRow("ending after a drop") << false << true << false << "" << "Gateway ended it" << "ending";
        QTest::newRow("switched on, not started") << true << true << false << "" << "-" << "connecting";
        QTest::newRow("started, no tunnel yet") << true << false << false << "connecting" << "-" << "connecting";
        QTest::newRow("up") << true << false << true << "connected" << "-" << "connected";
        QTest::newRow("up, no report yet") << true << false << true << "" << "-" << "connected";
        QTest::newRow("reconnecting") << true << false << true << "reconnecting" << "-" << "reconnecting";
        QTest::newRow("reported over, started afresh") << true << true << true << "connected" << "-" << "connecting";
        QTest::newRow("on wins over an old error") << true << false << true << "connected" << "old" << "connected";
    }

    void phaseOfFacts()
    {
        QFETCH(bool, on);
        QFETCH(bool, pending);
        QFETCH(bool, up);
        QFETCH(QString, engineState);
        QFETCH(QString, lastErr);
        QFETCH(QString, phase);
        const ConnectionFacts facts{on, pending, up, engineState,
                                    lastErr == QLatin1String("-") ? OptText() : OptText(lastErr)};
        QCOMPARE(connectionPhaseName(connectionPhase(facts)), phase);
    }

    void summaryOfPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("secondsUp"); // -1: start not known
        QTest::addColumn<QString>("text");
        using P = ConnectionPhase;
        QTest::newRow("off") << int(P::Off) << "" << -1 << "";
        QTest::newRow("connecting") << int(P::Connecting) << "" << -1 << "Connecting…";
        QTest::newRow("connected") << int(P::Connected) << "10.77.0.50" << 12 * 60 + 59 << "Connected · 10.77.0.50 · 12 min";
        QTest::newRow("connected just now") << int(P::Connected) << "10.77.0.50" << 5 << "Connected · 10.77.0.50 · 0 min";
        QTest::newRow("connected for hours") << int(P::Connected) << "10.77.0.50" << 125 * 60 << "Connected · 10.77.0.50 · 2 h 5 min";
        QTest::newRow("clock behind the start") << int(P::Connected) << "10.77.0.50" << -90 << "Connected · 10.77.0.50 · 0 min";
        QTest::newRow("no report yet") << int(P::Connected) << "" << -1 << "Connected";
        QTest::newRow("reconnecting") << int(P::Reconnecting) << "10.77.0.50" << 60 << "Reconnecting…";
        QTest::newRow("ending") << int(P::Ending) << "" << -1 << "Disconnecting…";
        QTest::newRow("failed") << int(P::Failed) << "" << -1 << "Session ended by the gateway";
    }

    void summaryOfPhase()
    {
        QFETCH(int, phase);
        QFETCH(QString, address);
        QFETCH(int, secondsUp);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-01-02T10:00:00Z"), Qt::ISODate);
        const ConnectionDetails details{address, secondsUp == -1 ? QDateTime() : now.addSecs(-secondsUp),
                                        QStringLiteral("Session ended by the gateway")};
        QCOMPARE(connectionSummary(ConnectionPhase(phase), details, now), text);
    }

    // A connection's whole life as the window, the tray and notifications see it.
    void followsTheConnection()
    {
        const ProfilePtr a = add(QStringLiteral("Office"));
        m_app.state->setLocked(false);
        ConnectionStatus status(*m_app.state);
        QSignalSpy came(&status, &ConnectionStatus::tunnelCameUp);
        QSignalSpy dropped(&status, &ConnectionStatus::tunnelDropped);
        QSignalSpy back(&status, &ConnectionStatus::reconnected);
        QCOMPARE(status.phaseName(), QStringLiteral("off"));
        QCOMPARE(status.summary(), QString());

        const QString since = QDateTime::currentDateTimeUtc().addSecs(-3 * 60 - 5).toString(Qt::ISODate);
        testengine::setStatus(QStringLiteral(R"({"state":"connected","tunnelAddress":"10.77.0.50","connectedSince":"%1"})")
                                  .arg(since).toUtf8().constData());
        (void)m_app.state->connectProfile(a);
        QCOMPARE(status.phaseName(), QStringLiteral("connecting"));
        QCOMPARE(status.profileName(), QStringLiteral("Office"));
        QCOMPARE(status.summaryOf(*a), QStringLiteral("Connecting…"));
        QTRY_COMPARE(testengine::blockedCount(), 1);
        QTRY_COMPARE(m_app.state->connectionPending(*a), false);
        QCOMPARE(status.phaseName(), QStringLiteral("connecting")); // started, not confirmed

        reportUp();
        QCOMPARE(status.phaseName(), QStringLiteral("connected"));
        QTRY_COMPARE(status.summary(), QStringLiteral("Connected · 10.77.0.50 · 3 min"));
        QCOMPARE(status.tunnelAddress(), QStringLiteral("10.77.0.50"));
        QCOMPARE(came.size(), 1);
        QCOMPARE(came.at(0), (QVariantList{"Office", "10.77.0.50"}));

        testengine::setStatus(R"({"state":"reconnecting","tunnelAddress":"10.77.0.50"})");
        QTRY_COMPARE_WITH_TIMEOUT(status.phaseName(), QStringLiteral("reconnecting"), 3 * ConnectionStatus::pollIntervalMs);
        QCOMPARE(status.summary(), QStringLiteral("Reconnecting…"));
        QCOMPARE(back.size(), 0);
        testengine::setStatus(R"({"state":"connected","tunnelAddress":"10.77.0.51/255.255.255.0"})");
        QTRY_COMPARE_WITH_TIMEOUT(status.phaseName(), QStringLiteral("connected"), 3 * ConnectionStatus::pollIntervalMs);
        QCOMPARE(back.size(), 1);
        QCOMPARE(back.at(0).at(0).toString(), QStringLiteral("Office"));
        QCOMPARE(came.size(), 1);
        QVERIFY(status.summary().startsWith(QStringLiteral("Connected · 10.77.0.51 · ")));

        // The gateway ends the session: dropped once, with its reason, which stays.
        QCOMPARE(testengine::finishOldest("Session ended by the gateway"), 1);
        QTRY_COMPARE(status.phaseName(), QStringLiteral("failed"));
        QCOMPARE(status.reason(), QStringLiteral("Session ended by the gateway"));
        QCOMPARE(status.summary(), QStringLiteral("Session ended by the gateway"));
        QCOMPARE(status.summaryOf(*a), QStringLiteral("Session ended by the gateway"));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.at(0), (QVariantList{"Office", "Session ended by the gateway"}));

        // Connecting again clears it; the user's own disconnect is no drop.
        testengine::setStatus(R"({"state":"connected","tunnelAddress":"10.77.0.50"})");
        (void)m_app.state->connectProfile(a);
        QCOMPARE(status.reason(), QString());
        QTRY_COMPARE(testengine::blockedCount(), 1);
        QTRY_VERIFY(m_app.state->currentProfile().value() == a);
        reportUp();
        QTRY_COMPARE(came.size(), 2);
        status.disconnect();
        QVERIFY(!a->connected);
        QVERIFY(status.phaseName() == QLatin1String("ending") || status.phaseName() == QLatin1String("off"));
        QTRY_COMPARE(status.phaseName(), QStringLiteral("off"));
        QCOMPARE(status.summary(), QString());
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(back.size(), 1);
    }

    // A login that fails is announced as ended, with its reason; rows of other profiles get
    // their line from the AppState alone.
    void failedLoginAndOtherRows()
    {
        const ProfilePtr a = add(QStringLiteral("A"));
        const ProfilePtr b = add(QStringLiteral("B"));
        b->lastErr = QStringLiteral("B's old failure");
        m_app.state->setLocked(false);
        ConnectionStatus status(*m_app.state);
        QSignalSpy dropped(&status, &ConnectionStatus::tunnelDropped);
        (void)m_app.state->connectProfile(a);
        QTRY_COMPARE(testengine::blockedCount(), 1);
        QCOMPARE(status.summaryOf(*b), QStringLiteral("B's old failure"));
        QCOMPARE(int(status.phaseOf(*b)), int(ConnectionPhase::Failed));
        QCOMPARE(testengine::finishOldest("Authentication failed"), 1);
        QTRY_COMPARE(status.phaseName(), QStringLiteral("failed"));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.at(0).at(1).toString(), QStringLiteral("Authentication failed"));
        QCOMPARE(status.profileId(), a->id);
    }
};

QTEST_MAIN(TestConnectionState)
#include "tst_connectionstate.moc"

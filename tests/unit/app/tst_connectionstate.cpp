// The connection's phases and one-line text (tables), and the ConnectionStatus following a real
// AppState on the test engine: connecting, up with the report's address and start, reconnecting
// and back, dropped by the gateway, ended by the user; each event signal once, where it belongs.
#include "app/appstate.h"
#include "app/connectionstate.h"
#include "corlith_closing.h"
#include "desktop/traystatus.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "support/appfixture.h"
#include "support/await.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessaway;
using testsupport::await;

// Two tables check the pure functions connectionPhase and connectionSummary; the other tests drive
// a real AppState and watch a ConnectionStatus built on it. A connect goes through fixed steps:
// connectProfile starts a vpnConnect that stays blocked in the test engine, reportUp confirms the
// tunnel, and finishOldest ends the oldest blocked call with a closing text. Tests wait for
// blockedCount to reach 1 before the next step, because the connect is started from the event loop
// and there is nothing to confirm or end before that.
class TestConnectionState : public QObject
{
    Q_OBJECT

    testsupport::AppFixture m_app;

    // The host is made from the name, so "Office" gets office.example.com. The add is awaited, so
    // the profile is in the state when this returns. The state keeps working on the same shared
    // object, which is why tests can set fields such as lastErr on the returned pointer and later
    // read connected from it.
    ProfilePtr add(const QString &name)
    {
        auto p = std::make_shared<Profile>(Profile::create(name, name.toLower() + QStringLiteral(".example.com")));
        await(m_app.state->addProfile(p));
        return p;
    }

    // Plays the engine's confirmation that the tunnel is up. Until it arrives a started connection
    // counts as connecting, however long it runs. The phase follows before this call returns, so
    // tests compare it on the next line without waiting.
    void reportUp() { m_app.service->handleChannelCall(QStringLiteral("statusChanged"), QVariantMap{{"connected", true}}); }

private slots:
    void initTestCase() { m_app.setUpOnce(); }
    // QtTest runs init and cleanup around each data row as well, so the rows of a table test do
    // not see one another's profiles or engine calls.
    void init() { m_app.setUp(); }
    void cleanup() { m_app.tearDown(); }

    // Switched off, the rows give ending while work is pending, then failed for a non-empty error,
    // else off. Switched on, a retry without a tunnel gives reconnecting and pending work gives
    // connecting. With nothing pending, a tunnel that is up gives connected unless the engine
    // reports reconnecting.
    void phaseOfFacts_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("engineState");
        QTest::addColumn<QString>("lastErr"); // "-" for none
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("retrying");
        QTest::newRow("off") << false << false << false << "" << "-" << "off" << false;
        // An error that is set but empty counts like none: the phase stays off, where "Login
        // failed" in the next row gives failed.
        QTest::newRow("off, empty error") << false << false << false << "" << "" << "off" << false;
        QTest::newRow("failed") << false << false << false << "" << "Login failed" << "failed" << false;
        // The tunnel is still up and the engine still says connected, but the switch is off and
        // the work is not done, so ending wins over both.
        QTest::newRow("ending") << false << true << true << "connected" << "-" << "ending" << false;
        // Pending work also comes before the error: failed may show once the ending is over, not
        // during it.
        QTest::newRow("ending after a drop") << false << true << false << "" << "Gateway ended it" << "ending" << false;
        QTest::newRow("switched on, not started") << true << true << false << "" << "-" << "connecting" << false;
        QTest::newRow("started, no tunnel yet") << true << false << false << "connecting" << "-" << "connecting" << false;
        QTest::newRow("up") << true << false << true << "connected" << "-" << "connected" << false;
        // The confirmed tunnel is enough for connected; the engine's own state text may still be
        // empty because its report has not been read yet.
        QTest::newRow("up, no report yet") << true << false << true << "" << "-" << "connected" << false;
        QTest::newRow("reconnecting") << true << false << true << "reconnecting" << "-" << "reconnecting" << false;
        // Here up and "connected" are left from the run before. The pending start must win, or the
        // new attempt would show as connected before it has a tunnel.
        QTest::newRow("reported over, started afresh") << true << true << true << "connected" << "-" << "connecting" << false;
        // The same facts as "switched on, not started", but for the retrying flag, which alone
        // turns connecting into reconnecting.
        QTest::newRow("made again by the application") << true << true << false << "" << "-" << "reconnecting" << true;
        QTest::newRow("made again, started") << true << false << false << "connecting" << "-" << "reconnecting" << true;
        QTest::newRow("on wins over an old error") << true << false << true << "connected" << "old" << "connected" << false;
    }

    void phaseOfFacts()
    {
        QFETCH(bool, on);
        QFETCH(bool, pending);
        QFETCH(bool, up);
        QFETCH(QString, engineState);
        QFETCH(QString, lastErr);
        QFETCH(QString, phase);
        QFETCH(bool, retrying);
        // The initialiser goes by position, and the order is not that of the columns: retrying
        // comes before the error here. Three neighbouring fields are bool, so a swap among them
        // would still compile and only show as wrong phases.
        const ConnectionFacts facts{on, pending, up, engineState, retrying,
                                    lastErr == QLatin1String("-") ? OptText() : OptText(lastErr)};
        QCOMPARE(connectionPhaseName(connectionPhase(facts)), phase);
    }

    void summaryOfPhase_data()
    {
        // The phase goes through the table as an int and is cast back to ConnectionPhase in
        // summaryOfPhase.
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("secondsUp"); // -1: start not known
        QTest::addColumn<QString>("text");
        using P = ConnectionPhase;
        QTest::newRow("off") << int(P::Off) << "" << -1 << "";
        QTest::newRow("connecting") << int(P::Connecting) << "" << -1 << "Connecting…";
        // 12 * 60 + 59 is 779 seconds. The time is cut to whole minutes, not rounded, so it still
        // reads 12 min.
        QTest::newRow("connected") << int(P::Connected) << "10.77.0.50" << 12 * 60 + 59 << "Connected · 10.77.0.50 · 12 min";
        QTest::newRow("connected just now") << int(P::Connected) << "10.77.0.50" << 5 << "Connected · 10.77.0.50 · 0 min";
        // 125 minutes are split into 2 hours and the 5 minutes left over.
        QTest::newRow("connected for hours") << int(P::Connected) << "10.77.0.50" << 125 * 60 << "Connected · 10.77.0.50 · 2 h 5 min";
        // A start 90 seconds after now, as when the clock was set back, must read 0 min and not a
        // negative time.
        QTest::newRow("clock behind the start") << int(P::Connected) << "10.77.0.50" << -90 << "Connected · 10.77.0.50 · 0 min";
        QTest::newRow("no report yet") << int(P::Connected) << "" << -1 << "Connected";
        // An address and a start are given on purpose: outside the connected phase neither may
        // appear in the text.
        QTest::newRow("reconnecting") << int(P::Reconnecting) << "10.77.0.50" << 60 << "Reconnecting…";
        QTest::newRow("ending") << int(P::Ending) << "" << -1 << "Disconnecting…";
        // The text is the reason that summaryOfPhase puts in the details of each row; the other
        // phases must leave it out.
        QTest::newRow("failed") << int(P::Failed) << "" << -1 << "Session ended by the gateway";
    }

    void summaryOfPhase()
    {
        QFETCH(int, phase);
        QFETCH(QString, address);
        QFETCH(int, secondsUp);
        QFETCH(QString, text);
        // A fixed now keeps the minutes independent of the real clock and of how long the test
        // runs.
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-01-02T10:00:00Z"), Qt::ISODate);
        // -1 becomes an invalid QDateTime, meaning that the start is not known. Any other value is
        // taken back from now, so -90 gives a start 90 seconds ahead.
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
        // The spies are made before the connect, so their counts below cover the whole life of the
        // connection and a signal sent twice shows.
        QSignalSpy came(&status, &ConnectionStatus::tunnelCameUp);
        QSignalSpy dropped(&status, &ConnectionStatus::tunnelDropped);
        QSignalSpy failed(&status, &ConnectionStatus::connectFailed);
        QSignalSpy back(&status, &ConnectionStatus::reconnected);
        QCOMPARE(status.phaseName(), QStringLiteral("off"));
        QCOMPARE(status.summary(), QString());

        // The start lies 185 seconds back, which reads 3 min. The text form drops the
        // milliseconds, and almost 55 seconds remain before it would read 4 min, so a slow run
        // does not upset the comparison.
        const QString since = QDateTime::currentDateTimeUtc().addSecs(-3 * 60 - 5).toString(Qt::ISODate);
        // Set before connecting, so that the first report read once the tunnel is up already has
        // the address and the start.
        testengine::setStatus(QStringLiteral(R"({"state":"connected","tunnelAddress":"10.77.0.50","connectedSince":"%1"})")
                                  .arg(since).toUtf8().constData());
        (void)m_app.state->connectProfile(a);
        // No waiting here: switching on must show as connecting before connectProfile returns.
        QCOMPARE(status.phaseName(), QStringLiteral("connecting"));
        QCOMPARE(status.profileName(), QStringLiteral("Office"));
        QCOMPARE(status.summaryOf(*a), QStringLiteral("Connecting…"));
        QTRY_COMPARE(testengine::blockedCount(), 1);
        // The start is now over and vpnConnect is running, yet the phase stays as it was, since
        // that needs the engine's confirmation.
        QTRY_COMPARE(m_app.state->connectionPending(*a), false);
        QCOMPARE(status.phaseName(), QStringLiteral("connecting")); // started, not confirmed

        reportUp();
        QCOMPARE(status.phaseName(), QStringLiteral("connected"));
        // The phase changes with the confirmation, but the address and the time come from the
        // engine's report, which may be read a little later; hence the wait.
        QTRY_COMPARE(status.summary(), QStringLiteral("Connected · 10.77.0.50 · 3 min"));
        QCOMPARE(status.tunnelAddress(), QStringLiteral("10.77.0.50"));
        QCOMPARE(came.size(), 1);
        QCOMPARE(came.at(0), (QVariantList{"Office", "10.77.0.50"}));

        testengine::setStatus(R"({"state":"reconnecting","tunnelAddress":"10.77.0.50"})");
        // Only the report's text has changed and no channel call announces it, so the change is
        // found by polling. Three intervals leave room for a poll that has just passed.
        QTRY_COMPARE_WITH_TIMEOUT(status.phaseName(), QStringLiteral("reconnecting"), 3 * ConnectionStatus::pollIntervalMs);
        QCOMPARE(status.summary(), QStringLiteral("Reconnecting…"));
        // Losing the link is not yet an event; reconnected is sent when the connection is back.
        QCOMPARE(back.size(), 0);
        // The address comes with a netmask this time. What is shown must be cut at the slash:
        // 10.77.0.51.
        testengine::setStatus(R"({"state":"connected","tunnelAddress":"10.77.0.51/255.255.255.0"})");
        QTRY_COMPARE_WITH_TIMEOUT(status.phaseName(), QStringLiteral("connected"), 3 * ConnectionStatus::pollIntervalMs);
        QCOMPARE(back.size(), 1);
        QCOMPARE(back.at(0).at(0).toString(), QStringLiteral("Office"));
        // Coming back counts as reconnected and not as a second tunnelCameUp, or the user would be
        // told twice.
        QCOMPARE(came.size(), 1);
        // This report has no connectedSince, so the part before the time is all that is compared.
        QVERIFY(status.summary().startsWith(QStringLiteral("Connected · 10.77.0.51 · ")));

        // The gateway ends the session: dropped once, with its reason, which stays.
        QCOMPARE(testengine::finishOldest("Session ended by the gateway"), 1);
        QTRY_COMPARE(status.phaseName(), QStringLiteral("failed"));
        QCOMPARE(status.reason(), QStringLiteral("Session ended by the gateway"));
        QCOMPARE(status.summary(), QStringLiteral("Session ended by the gateway"));
        QCOMPARE(status.summaryOf(*a), QStringLiteral("Session ended by the gateway"));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.at(0), (QVariantList{"Office", "Session ended by the gateway"}));
        // The tunnel had been up, so its end is a drop. connectFailed is for a connect that did
        // not get that far.
        QCOMPARE(failed.size(), 0);

        // Connecting again clears it; the user's own disconnect is no drop.
        testengine::setStatus(R"({"state":"connected","tunnelAddress":"10.77.0.50"})");
        (void)m_app.state->connectProfile(a);
        // The old reason must be gone as soon as the new connect is asked for, not when it
        // succeeds.
        QCOMPARE(status.reason(), QString());
        QTRY_COMPARE(testengine::blockedCount(), 1);
        QTRY_VERIFY(m_app.state->currentProfile().value() == a);
        reportUp();
        QTRY_COMPARE(came.size(), 2);
        status.disconnect();
        QVERIFY(!a->connected);
        // The engine may still be ending the connection or be done already, so both phases are
        // right at this moment; the next line waits for the final one.
        QVERIFY(status.phaseName() == QLatin1String("ending") || status.phaseName() == QLatin1String("off"));
        QTRY_COMPARE(status.phaseName(), QStringLiteral("off"));
        QCOMPARE(status.summary(), QString());
        // Both counts are those from before the second connection: the user's own disconnect added
        // neither a drop nor a reconnect.
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(back.size(), 1);
    }

    // A rename of the connection's profile shows at once where the connection is named (the
    // tray's tooltip is made on changed()), not when the connected time next moves on.
    void renameShowsAtOnce()
    {
        const ProfilePtr a = add(QStringLiteral("Office"));
        m_app.state->setLocked(false);
        ConnectionStatus status(*m_app.state);
        QString toolTip;
        // The text is made anew on changed() alone, as the tray does it. If a rename did not send
        // the signal, toolTip would keep the old name and the last comparison would time out.
        connect(&status, &ConnectionStatus::changed, this, [&] {
            toolTip = trayLookFor(status.phase(), status.profileName(), status.summary()).toolTip;
        });
        testengine::setStatus(R"({"state":"connected","tunnelAddress":"10.77.0.50"})");
        (void)m_app.state->connectProfile(a);
        QTRY_COMPARE(testengine::blockedCount(), 1);
        QTRY_COMPARE(m_app.state->connectionPending(*a), false);
        reportUp();
        // The report has no connectedSince, and the time still shows, counting from 0 min.
        QTRY_COMPARE(toolTip, QStringLiteral("Tessaway · Office: Connected · 10.77.0.50 · 0 min"));

        // The name is a plain field of the shared object, so setting it tells nobody; the
        // updateProfile call that follows makes the change known.
        a->name = QStringLiteral("Home office");
        (void)m_app.state->updateProfile(a);
        QTRY_COMPARE(toolTip, QStringLiteral("Tessaway · Home office: Connected · 10.77.0.50 · 0 min"));
        status.disconnect();
        QTRY_COMPARE(status.phaseName(), QStringLiteral("off"));
    }

    // A connection that ended for the network or an expired session is made again once, on
    // the application's account, when nobody has to type anything: the user sees Reconnecting…,
    // then connected (a reconnect) or the failure. Any other end, or a profile that asks for a
    // one-time password or has nothing stored to log in with, ends as usual.
    void retriesOnceOnItsOwn_data()
    {
        QTest::addColumn<QString>("closing");
        QTest::addColumn<QString>("stored");   // "password", "certificate", "password+token", "" (nothing)
        QTest::addColumn<bool>("otp");
        QTest::addColumn<bool>("retries");
        const QString ended = QStringLiteral("The gateway ended the session; connect again to log in.");
        const QString lost = QStringLiteral("The gateway could not be reached for 5 minutes; connect again when the network is back.");
        QTest::newRow("session ended") << ended << "password" << false << true;
        QTest::newRow("network lost") << lost << "password" << false << true;
        // The number of minutes may differ, so the closing text has to be recognised without
        // relying on the 5.
        QTest::newRow("network lost, another bound") << QString(lost).replace(QStringLiteral("5 minutes"), QStringLiteral("2 minutes")) << "password" << false << true;
        QTest::newRow("certificate login") << ended << "certificate" << false << true;
        QTest::newRow("one-time password") << ended << "password" << true << false;
        // A soft token computes the one-time password: nobody has to type it.
        QTest::newRow("one-time password from a token") << ended << "password+token" << true << true;
        QTest::newRow("nothing stored") << ended << "" << false << false;
        // A password is stored, but this closing is neither a lost network nor an ended session,
        // so the same login is not sent again.
        QTest::newRow("refused credentials") << "Authentication failed" << "password" << false << false;
        // A gateway that shows another certificate than the login verified is not logged in to
        // again on the application's account: the user decides.
        QTest::newRow("certificate changed") << QStringLiteral(CORLITH_CLOSING_CERT_CHANGED) << "password" << false << false;
        // The beginning is that of the lost-network text and only the end differs: matching the
        // start alone would wrongly retry.
        QTest::newRow("lookalike text") << QString(lost).replace(QStringLiteral("network is back"), QStringLiteral("moon is full")) << "password" << false << false;
    }

    // Retries are counted by the vpnConnect calls the engine saw: 1 when the end is final, 2 after
    // the first retry, 3 after the second. The non-retrying rows return halfway.
    void retriesOnceOnItsOwn()
    {
        QFETCH(QString, closing);
        QFETCH(QString, stored);
        QFETCH(bool, otp);
        QFETCH(bool, retries);
        const ProfilePtr a = add(QStringLiteral("Office"));
        // The prefix also matches "password+token", which therefore stores both a password and a
        // token secret.
        if (stored.startsWith(QLatin1String("password")))
            a->local->password = QStringLiteral("secret");
        if (stored == QLatin1String("password+token"))
            a->local->tokenSecret = QStringLiteral("JBFHX9CSUMMI2IFV");
        else if (stored == QLatin1String("certificate"))
            a->local->cert = QStringLiteral("MIIB");
        a->firstRemote()->otp = otp;
        m_app.state->setLocked(false);
        ConnectionStatus status(*m_app.state);
        QSignalSpy dropped(&status, &ConnectionStatus::tunnelDropped);
        QSignalSpy back(&status, &ConnectionStatus::reconnected);
        (void)m_app.state->connectProfile(a);
        QTRY_COMPARE(testengine::blockedCount(), 1);
        reportUp();
        QCOMPARE(status.phaseName(), QStringLiteral("connected"));

        QCOMPARE(testengine::finishOldest(closing.toUtf8()), 1);
        if (!retries) {
            QTRY_COMPARE(status.phaseName(), QStringLiteral("failed"));
            QCOMPARE(status.reason(), closing);
            QCOMPARE(dropped.size(), 1);
            // Gives a retry that should not happen time to start; without the wait the count below
            // would be right too early.
            QTest::qWait(50);
            QCOMPARE(testengine::calls().count(QStringLiteral("vpnConnect")), 1);
            return;
        }
        QTRY_COMPARE(testengine::calls().count(QStringLiteral("vpnConnect")), 2);
        QCOMPARE(status.phaseName(), QStringLiteral("reconnecting"));
        QCOMPARE(status.summaryOf(*a), QStringLiteral("Reconnecting…"));
        // While the retry runs the first end stays hidden: the switch is still on, no error is set
        // and no drop is announced.
        QVERIFY(a->connected);
        QCOMPARE(a->lastErr, OptText());
        QCOMPARE(dropped.size(), 0);
        // The first call has returned, so the one blocked now is the retry. It must be there
        // before the tunnel is reported up.
        QTRY_COMPARE(testengine::blockedCount(), 1);
        reportUp();
        QCOMPARE(status.phaseName(), QStringLiteral("connected"));
        QCOMPARE(back.size(), 1);

        // Up again, so a later drop is made again too; a retry that ends the same way is shown.
        QCOMPARE(testengine::finishOldest(closing.toUtf8()), 1);
        QTRY_COMPARE(testengine::calls().count(QStringLiteral("vpnConnect")), 3);
        // No reportUp follows for this third connect. It ends without having been up, so there is
        // no further retry and the failure shows.
        QTRY_COMPARE(testengine::blockedCount(), 1);
        QCOMPARE(testengine::finishOldest(closing.toUtf8()), 1);
        QTRY_COMPARE(status.phaseName(), QStringLiteral("failed"));
        QCOMPARE(status.reason(), closing);
        // Three connects have ended by now, and this is the first drop announced, because the two
        // earlier ends were covered by retries.
        QCOMPARE(dropped.size(), 1);
        QVERIFY(!a->connected);
        QTest::qWait(50);
        QCOMPARE(testengine::calls().count(QStringLiteral("vpnConnect")), 3);
    }

    // The user's switch during a retry ends it for good.
    void retryEndedByTheUser()
    {
        const ProfilePtr a = add(QStringLiteral("Office"));
        a->local->password = QStringLiteral("secret");
        m_app.state->setLocked(false);
        ConnectionStatus status(*m_app.state);
        (void)m_app.state->connectProfile(a);
        QTRY_COMPARE(testengine::blockedCount(), 1);
        reportUp();
        QCOMPARE(testengine::finishOldest("The gateway ended the session; connect again to log in."), 1);
        // The second call shows that the retry is under way, so the disconnect below meets it in
        // the middle.
        QTRY_COMPARE(testengine::calls().count(QStringLiteral("vpnConnect")), 2);
        QVERIFY(m_app.state->retrying(*a));
        (void)m_app.state->disconnectProfile(a);
        QVERIFY(!m_app.state->retrying(*a));
        QTRY_COMPARE(status.phaseName(), QStringLiteral("off"));
        // The closing text that led to the retry must not be left on the profile as an error once
        // the user has switched it off.
        QCOMPARE(a->lastErr, OptText());
        QTest::qWait(50);
        QCOMPARE(testengine::calls().count(QStringLiteral("vpnConnect")), 2);
    }

    // A login that fails is announced as a connect that could not be made, with its reason (it
    // never came up, so nothing dropped); rows of other profiles get their line from the
    // AppState alone.
    void failedLoginAndOtherRows()
    {
        const ProfilePtr a = add(QStringLiteral("A"));
        const ProfilePtr b = add(QStringLiteral("B"));
        // Set straight on the shared object before the status is built, so B has a line of its own
        // without having been connected here.
        b->lastErr = QStringLiteral("B's old failure");
        m_app.state->setLocked(false);
        ConnectionStatus status(*m_app.state);
        QSignalSpy dropped(&status, &ConnectionStatus::tunnelDropped);
        QSignalSpy failed(&status, &ConnectionStatus::connectFailed);
        (void)m_app.state->connectProfile(a);
        QTRY_COMPARE(testengine::blockedCount(), 1);
        // A is connecting at this moment; B's row must still show its own error and not A's
        // progress.
        QCOMPARE(status.summaryOf(*b), QStringLiteral("B's old failure"));
        QCOMPARE(int(status.phaseOf(*b)), int(ConnectionPhase::Failed));
        QCOMPARE(testengine::finishOldest("Authentication failed"), 1);
        QTRY_COMPARE(status.phaseName(), QStringLiteral("failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0), (QVariantList{"A", "Authentication failed"}));
        QCOMPARE(dropped.size(), 0);
        // The status goes on naming the failed profile, so the reason can be shown with the
        // connection it belongs to.
        QCOMPARE(status.profileId(), a->id);
    }
};

QTEST_MAIN(TestConnectionState)
#include "tst_connectionstate.moc"

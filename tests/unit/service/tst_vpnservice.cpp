/*
 * Runs VpnService against a test engine whose vpnConnect stays blocked until a test finishes it or
 * a disconnect ends it, with a real store file and the platform's keyring. Most tests build a
 * service with makeService, connect a profile, wait until the engine is blocked in that connect,
 * then end it and check the engine's call log, the signals and the handler's reports. The engine's
 * state is shared by all tests, so init resets it and cleanup releases connects still blocked. The
 * last test also needs a session bus.
 */
#include "engine/messagechannel.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "support/await.h"
#include "profiles/error.h"
#include "profiles/securestore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QJsonValue>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>

using namespace tessaway;

namespace {

// Device information whose slow query waits until the test opens the gate.
class GatedDeviceInfo final : public DeviceInfoSource
{
public:
    // The accented letter shows that the name passes into the engine's request as UTF-8.
    QString hostName() override { return QStringLiteral("host-é"); }
    QString deviceType() override { return QStringLiteral("linux"); }
    Details queryDetails() override
    {
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping and after each wake-up, so a query that starts
        // after open() passes at once and a spurious wake-up does not let one through early.
        opened.wait(lock, [this] { return isOpen; });
        return {QStringLiteral("12"), QStringLiteral("4f1c2d3e-0000-4000-8000-000000000001")};
    }
    void open()
    {
        // The flag changes under the lock, so a waiter cannot miss the notification between
        // checking the flag and going to sleep.
        std::lock_guard lock(mutex);
        isOpen = true;
        opened.notify_all();
    }

    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
};

// A profile with a chosen id in place of the generated one. It starts out not connected; tests
// call markConnected themselves, since the service goes by that mark in the profile it is handed.
Profile openconnectProfile(const QString &id)
{
    Profile p = Profile::create(QStringLiteral("name ") + id, QStringLiteral("vpn.example.org"));
    p.id = id;
    return p;
}

using testsupport::await;

} // namespace

class TestVpnService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Not owned: it points into the service made last and is valid only while that service lives.
    GatedDeviceInfo *m_device = nullptr;

    // Makes a service on a store file of its own, so nothing written by one test or data row is
    // read by another. With `gated` the device query hangs until m_device->open(); with `channel`
    // the service also installs its D-Bus channel.
    std::unique_ptr<VpnService> makeService(bool channel = false, bool gated = false)
    {
        auto device = std::make_unique<GatedDeviceInfo>();
        device->isOpen = !gated;
        // Taken before the pointer is moved into the options, after which `device` is empty.
        m_device = device.get();
        const QString path = m_dir.filePath(QStringLiteral("store-%1").arg(++m_stores));
        VpnServiceOptions options;
        options.deviceInfo = std::move(device);
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(path, platformKeyProvider(path)));
        options.installChannel = channel;
        // Both bounds are copied into the options here, so a test that wants another value must
        // set it before calling makeService.
        options.disconnectBoundMs = m_disconnectBoundMs;
        options.exitStepBoundMs = m_exitStepBoundMs;
        m_lastStorePath = path;
        return std::make_unique<VpnService>(std::move(options));
    }
    int m_stores = 0;
    int m_disconnectBoundMs = 5000;
    int m_exitStepBoundMs = 2000;
    // Lets a test open a second store on the file of the service made last, to see what really
    // reached it.
    QString m_lastStorePath;

private Q_SLOTS:
    void initTestCase()
    {
        // QtDBus can only send these two map types once they are registered; the a{sb} and a{ib}
        // rows of channelCalls depend on it.
        qDBusRegisterMetaType<QMap<QString, bool>>();
        qDBusRegisterMetaType<QMap<int, bool>>();
    }

    void init()
    {
        testengine::reset();
        // A test may have shortened the bounds, and the test object is the same for all of them,
        // so the defaults are put back each time.
        m_disconnectBoundMs = 5000;
        m_exitStepBoundMs = 2000;
    }
    void cleanup()
    {
        // Runs after a failed test too. Some tests leave a vpnConnect blocked on purpose, and it
        // has to return before the next test begins.
        testengine::setDisconnectEndsConnects(true);
        testengine::finishAll("");
    }

    void creationCallsInitLoggerOnceAndFillsDeviceInfoInOrder()
    {
        auto service = makeService(false, true);
        // If a check fails early, the gate must still open, or the device query would wait for
        // good. The guard is declared after the service and so runs before it is destroyed, while
        // m_device still points to something.
        auto openGate = qScopeGuard([this] { m_device->open(); });
        QCOMPARE(testengine::calls(), QStringList{QStringLiteral("initLogger")});
        // Comparing the dumped text instead of single members checks their order as well.
        QCOMPARE(QString::fromStdString(service->deviceInfo().dump()),
                 QStringLiteral(R"({"computerName":"host-é","deviceType":"linux"})"));

        // A connect before the device query completes carries only the first two members.
        await(service->connect(openconnectProfile(QStringLiteral("a"))));
        // connect completes once the worker has started, which may be before vpnConnect is
        // entered; the request can be read only after this wait.
        QVERIFY(testengine::waitBlocked(1));
        const QByteArray early = testengine::requests().at(0);
        QVERIFY(early.endsWith(R"("computerName":"host-é","deviceType":"linux"})"));
        QVERIFY(!early.contains("platformVersion"));

        // The spy exists before the gate opens, so the signal cannot come too early to be seen.
        QSignalSpy completed(service.get(), &VpnService::deviceInfoCompleted);
        m_device->open();
        QVERIFY(completed.wait(5000));
        QSignalSpy ended(service.get(), &VpnService::connectionEnded);
        testengine::finishAll("");
        // The first connection must have ended before the next connect, because the service
        // refuses a second one beside it.
        QVERIFY(ended.wait(5000));
        await(service->connect(openconnectProfile(QStringLiteral("b"))));
        QVERIFY(testengine::waitBlocked(1));
        QVERIFY(testengine::requests().at(1).endsWith(
            R"("deviceType":"linux","platformVersion":"12","uniqueId":"4f1c2d3e-0000-4000-8000-000000000001"})"));
    }

    // In every row connect completes without an error; what differs is whether it starts a worker.
    void connectOnlyForOpenconnectNotConnected_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("startsWorker");
        QTest::newRow("openconnect, disconnected") << int(ProfileType::openconnect) << false << true;
        QTest::newRow("openconnect, connected") << int(ProfileType::openconnect) << true << false;
        QTest::newRow("wireguard") << int(ProfileType::wireguard) << false << false;
        QTest::newRow("anyconnect") << int(ProfileType::anyconnect) << false << false;
    }
    void connectOnlyForOpenconnectNotConnected()
    {
        QFETCH(int, type);
        QFETCH(bool, connected);
        QFETCH(bool, startsWorker);
        auto service = makeService();
        Profile p = openconnectProfile(QStringLiteral("x"));
        p.type = ProfileType(type);
        p.connected = connected;
        await(service->connect(p));
        // The worker starts before connect completes: none now means none at all.
        QCOMPARE(service->hasLiveConnection(), startsWorker);
        if (startsWorker)
            QVERIFY(testengine::waitBlocked(1));
    }

    void disconnectAndStatusOnlyWhenMarkedConnected()
    {
        auto service = makeService();
        testengine::setStatus(R"({"Stat":{"bytesSent":1,"bytesReceived":2}})");
        Profile p = openconnectProfile(QStringLiteral("s"));

        // An unmarked profile completes both calls without reaching the engine: the status is an
        // empty text and the log still holds only initLogger.
        await(service->disconnect(p));
        QCOMPARE(await(service->queryStatus(p)), QString());
        QCOMPARE(testengine::calls(), QStringList{QStringLiteral("initLogger")});

        // The mark alone decides: no connect was made here, yet both calls now go to the engine,
        // and the disconnect completes because there is no connection to wait for.
        p.markConnected();
        QCOMPARE(await(service->queryStatus(p)), QStringLiteral(R"({"Stat":{"bytesSent":1,"bytesReceived":2}})"));
        await(service->disconnect(p));
        QCOMPARE(testengine::calls(),
                 (QStringList{QStringLiteral("initLogger"), QStringLiteral("vpnStatus"), QStringLiteral("vpnDisconnect")}));

        // A null or malformed report fails that one query.
        testengine::setStatus(nullptr);
        QVERIFY_THROWS_EXCEPTION(Error, await(service->queryStatus(p)));
    }

    void closingMessageReachesHandlerOnce_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // A null QString equals an empty one, so this row asks for a report with an empty message,
        // not for no report.
        QTest::newRow("empty") << QByteArray("") << QString();
        QTest::newRow("non-ascii") << QByteArray("Verbindung beendet: Zürich ✓") << QStringLiteral("Verbindung beendet: Zürich ✓");
    }
    void closingMessageReachesHandlerOnce()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        auto service = makeService();
        QList<QVariantMap> reports;
        service->setStatusHandler([&](const QVariantMap &report) {
            reports << report;
            return QVariant();
        });
        QSignalSpy ended(service.get(), &VpnService::connectionEnded);
        await(service->connect(openconnectProfile(QStringLiteral("c"))));
        QVERIFY(testengine::waitBlocked(1));
        testengine::finishOldest(bytes);
        QVERIFY(ended.wait(5000)); // after the worker's last message
        // connectionEnded follows the closing message, so the count is final here and a second
        // report would show.
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first(), (QVariantMap{{QStringLiteral("connected"), false}, {QStringLiteral("msg"), message}}));
    }

    // Without a handler the message is still announced by the signal, and its arrival must cause
    // no failure.
    void closingMessageWithoutHandlerIsDropped()
    {
        auto service = makeService();
        QSignalSpy arrived(service.get(), &VpnService::closingMessageArrived);
        await(service->connect(openconnectProfile(QStringLiteral("d"))));
        QVERIFY(testengine::waitBlocked(1));
        testengine::finishOldest("bye");
        QVERIFY(arrived.wait(5000));
    }

    // One engine connection at a time: a second connect while the first runs fails and
    // starts nothing; a connect that starts nothing leaves the running one reporting.
    void oneConnectionAtATime()
    {
        auto service = makeService();
        QList<QVariantMap> reports;
        service->setStatusHandler([&](const QVariantMap &report) {
            reports << report;
            return QVariant();
        });
        QSignalSpy arrived(service.get(), &VpnService::closingMessageArrived);
        QSignalSpy ended(service.get(), &VpnService::connectionEnded);

        Profile a = openconnectProfile(QStringLiteral("a"));
        Profile b = openconnectProfile(QStringLiteral("b"));
        await(service->connect(a));
        QVERIFY(testengine::waitBlocked(1));
        // The refusal comes through the future as an Error, and the running connection of the
        // first profile is not touched.
        QVERIFY_THROWS_EXCEPTION(Error, await(service->connect(b)));
        Profile wg = openconnectProfile(QStringLiteral("w"));
        wg.type = ProfileType::wireguard;
        // A profile that starts nothing completes normally even while another connection runs;
        // only one that would need the engine is refused. The same goes for the profile already
        // marked connected below.
        await(service->connect(wg));
        Profile connected = openconnectProfile(QStringLiteral("c"));
        connected.markConnected();
        await(service->connect(connected));
        // Only the first connect reached the engine, out of four.
        QCOMPARE(testengine::requests().size(), 1);

        testengine::finishOldest("a ended");
        QVERIFY(ended.wait(5000));
        QCOMPARE(arrived.size(), 1);
        QCOMPARE(arrived.at(0), (QVariantList{QStringLiteral("a ended"), true}));
        QCOMPARE(reports.size(), 1);
        // The report still reaches the handler with the first connection's message, so the
        // connects in between did not take its place.
        QCOMPARE(reports.first().value(QStringLiteral("msg")).toString(), QStringLiteral("a ended"));
        QVERIFY(!service->hasLiveConnection());

        // Once it has ended the next one may start.
        await(service->connect(b));
        QVERIFY(testengine::waitBlocked(1));
        QVERIFY(testengine::requests().last().contains(R"("host":"vpn.example.org")"));
    }

    // A disconnect completes once the connection's vpnConnect has returned, after its closing
    // message was handled; until then vpnDisconnect is issued again.
    void disconnectWaitsForTheConnectionToEnd()
    {
        auto service = makeService();
        QStringList order;
        service->setStatusHandler([&](const QVariantMap &report) {
            order << QStringLiteral("message:") + report.value(QStringLiteral("msg")).toString();
            return QVariant();
        });
        // The profile is marked connected only after its connect: connect starts nothing for a
        // marked profile, and disconnect does nothing for an unmarked one.
        Profile p = openconnectProfile(QStringLiteral("w"));
        await(service->connect(p));
        QVERIFY(testengine::waitBlocked(1));
        p.markConnected();
        // vpnDisconnect now leaves the connect blocked, so the test alone decides when the
        // connection ends.
        testengine::setDisconnectEndsConnects(false);

        // The continuation runs in the service's thread and writes to the same list as the
        // handler, which makes the order of the two events visible.
        QFuture<void> done = service->disconnect(p).then(service.get(), [&] { order << QStringLiteral("disconnected"); });
        // Three calls from a single disconnect show that it is repeated while the connection
        // lasts. All this has to fit into the default bound of 5 s, after which the disconnect
        // would fail.
        QTRY_VERIFY(testengine::calls().count(QStringLiteral("vpnDisconnect")) >= 3);
        QVERIFY(!done.isFinished());

        testengine::finishOldest("bye");
        QVERIFY(QTest::qWaitFor([&] { return order.size() == 2; }, 5000));
        QCOMPARE(order, (QStringList{QStringLiteral("message:bye"), QStringLiteral("disconnected")}));
        QVERIFY(!service->hasLiveConnection());
    }

    // An engine that does not end its connection in time fails the disconnect: the
    // connection is still there, and no second one can start beside it.
    void disconnectBoundFailsAndKeepsTheConnection()
    {
        // Set before the service is made, which reads it once; the short bound keeps the test from
        // waiting the default 5 s.
        m_disconnectBoundMs = 300;
        auto service = makeService();
        testengine::setDisconnectEndsConnects(false);
        Profile p = openconnectProfile(QStringLiteral("slow"));
        await(service->connect(p));
        QVERIFY(testengine::waitBlocked(1));
        p.markConnected();
        QVERIFY_THROWS_EXCEPTION(Error, await(service->disconnect(p)));
        QVERIFY(service->hasLiveConnection());
        QVERIFY_THROWS_EXCEPTION(Error, await(service->connect(openconnectProfile(QStringLiteral("next")))));
        // Still the first connect, blocked in the engine: the failed disconnect did not drop it,
        // and the refused connect added neither a worker nor a request.
        QCOMPARE(testengine::blockedCount(), 1);
        QCOMPARE(testengine::requests().size(), 1);
    }

    // Exit ends the running connection and lets the queued writes finish before the end.
    void exitEndsConnectionAndFlushesWrites_data()
    {
        QTest::addColumn<bool>("engineEnds");
        QTest::newRow("engine ends the connection") << true;
        QTest::newRow("engine does not end it") << false;
    }
    void exitEndsConnectionAndFlushesWrites()
    {
        QFETCH(bool, engineEnds);
        // The application's own bound per step (2 s): the queued write needs the first read of
        // the keyring, which a slow build (the sanitizer run) does not always finish in 300 ms.
        auto service = makeService();
        testengine::setDisconnectEndsConnects(engineEnds);
        await(service->connect(openconnectProfile(QStringLiteral("x"))));
        QVERIFY(testengine::waitBlocked(1));
        // Both spies are in place before the exit begins, so they count everything it causes.
        QSignalSpy ready(service.get(), &VpnService::exitReady);
        QSignalSpy ended(service.get(), &VpnService::connectionEnded);

        (void)service->writePasscode(QStringLiteral("1234")); // queued, not waited for
        service->exitApplication();
        service->exitApplication(); // a second Exit changes nothing
        // An engine that never ends its connection costs the exit a bound of 2 s; the 5 s here
        // leave room for two such steps.
        QVERIFY(ready.wait(5000));
        QCOMPARE(ready.size(), 1);
        QVERIFY(testengine::calls().contains(QStringLiteral("vpnDisconnect")));
        // When the engine does not end the connection, the exit goes on without it: exitReady
        // still comes, with no connectionEnded and the connect still blocked.
        QCOMPARE(ended.size(), engineEnds ? 1 : 0);
        QCOMPARE(testengine::blockedCount(), engineEnds ? 0 : 1);
        // Nothing new starts once the exit has begun.
        QVERIFY_THROWS_EXCEPTION(Error, await(service->connect(openconnectProfile(QStringLiteral("late")))));

        // The write reached the file: a second store on the same file reads it.
        SecureStore again(m_lastStorePath, platformKeyProvider(m_lastStorePath));
        QCOMPARE(await(again.read(ProfileStore::passcodeKey)), std::optional<QString>(QStringLiteral("1234")));
    }

    // The engine can only end connects it already knows; a disconnect issued while the
    // worker is still on its way into vpnConnect must not leave the connection up.
    void aDisconnectRightAfterConnectIsNeverLost()
    {
        auto service = makeService();
        // There is no waitBlocked between the two calls, so the disconnect may overtake the
        // worker. One round could miss that moment by luck; a hundred give it many chances.
        for (int round = 0; round < 100; ++round) {
            Profile p = openconnectProfile(QStringLiteral("r"));
            await(service->connect(p));
            p.markConnected();
            await(service->disconnect(p));
            // A connect left behind would show here, and would also make the connect of the next
            // round fail.
            QCOMPARE(testengine::blockedCount(), 0);
        }
    }

    void storeOperationsPassThrough()
    {
        auto service = makeService();
        // Nothing has been written to this new store, so the theme falls back to the system's.
        QCOMPARE(await(service->readThemeMode()), ThemeMode::system);
        Profile p = openconnectProfile(QStringLiteral("p"));
        await(service->writeProfiles({std::make_shared<Profile>(p)}));
        await(service->writeThemeMode(ThemeMode::dark));
        await(service->writePasscode(QStringLiteral("1234")));
        QCOMPARE(await(service->readProfiles()).size(), size_t(1));
        QCOMPARE(await(service->readThemeMode()), ThemeMode::dark);
        QCOMPARE(await(service->readPasscode()), std::optional<QString>(QStringLiteral("1234")));
    }

    // The channel on the real session bus, called from a connection of its own as a native
    // component would.
    void channelCalls_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<bool>("handlerCalled");
        QTest::addColumn<bool>("errorReply");
        // What the handler should get; it is compared only in rows where the handler is called.
        QTest::addColumn<QVariantMap>("received");

        QVariantMap nested{{QStringLiteral("connected"), true},
                           {QStringLiteral("msg"), QStringLiteral("héllo")},
                           {QStringLiteral("n"), 42},
                           {QStringLiteral("inner"), QVariantMap{{QStringLiteral("x"), 1.5}}},
                           {QStringLiteral("list"), QVariantList{QStringLiteral("a"), QStringLiteral("b")}}};
        // A call without arguments reaches the handler as an empty map, not as an error.
        QTest::newRow("no arguments") << "statusChanged" << QVariantList{} << true << false << QVariantMap{};
        QTest::newRow("a{sv}") << "statusChanged" << QVariantList{nested} << true << false << nested;
        // Wrong arguments are answered with an error before the handler is called.
        QTest::newRow("text argument") << "statusChanged" << QVariantList{QStringLiteral("up")} << false << true << QVariantMap{};
        QTest::newRow("two arguments") << "statusChanged" << QVariantList{QVariantMap{}, QVariantMap{}} << false << true << QVariantMap{};
        // An unknown method gets an empty reply and no error, so a caller cannot tell it from a
        // handled one by the reply.
        QTest::newRow("other method") << "somethingElse" << QVariantList{nested} << false << false << QVariantMap{};
        // A method without a handler answers before looking at its arguments.
        QTest::newRow("other method, text argument") << "somethingElse" << QVariantList{QStringLiteral("up")} << false << false << QVariantMap{};
        QTest::newRow("other method, two arguments") << "somethingElse" << QVariantList{1, 2} << false << false << QVariantMap{};
        // A native caller's map of booleans is a map from text to value too.
        QTest::newRow("a{sb}") << "statusChanged"
                               << QVariantList{QVariant::fromValue(QMap<QString, bool>{{QStringLiteral("connected"), true}})}
                               << true << false << QVariantMap{{QStringLiteral("connected"), true}};
        QTest::newRow("a{ib}: keys are not texts") << "statusChanged"
                                                   << QVariantList{QVariant::fromValue(QMap<int, bool>{{1, true}})}
                                                   << false << true << QVariantMap{};
        // Only a dict with text keys reaches a handler as a map: the same map inside a variant
        // arrives as the list of its values, which the handler refuses.
        QTest::newRow("a{sv} in a variant") << "statusChanged" << QVariantList{QVariant::fromValue(QDBusVariant(nested))}
                                            << false << true << QVariantMap{};
        // The one row where the handler is called and the caller still gets an error: the
        // handler's exception becomes the error reply.
        QTest::newRow("handler fails") << "statusChanged" << QVariantList{QVariantMap{{QStringLiteral("fail"), true}}} << true << true
                                       << QVariantMap{{QStringLiteral("fail"), true}};
    }
    void channelCalls()
    {
        QFETCH(QString, method);
        QFETCH(QVariantList, arguments);
        QFETCH(bool, handlerCalled);
        QFETCH(bool, errorReply);
        QFETCH(QVariantMap, received);

        // The one test that installs the channel. The service lives for one row, and the next row
        // installs it anew.
        auto service = makeService(true);
        QVERIFY(service->channelInstalled());
        QList<QVariantMap> calls;
        service->setStatusHandler([&](const QVariantMap &args) -> QVariant {
            calls << args;
            if (args.contains(QStringLiteral("fail")))
                throw Error(QStringLiteral("\"connected\" must be a boolean"));
            return QVariant();
        });

        // A named connection of its own, apart from the service's, so the call really crosses the
        // bus and its types arrive as the bus carries them.
        QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("caller"));
        QVERIFY(caller.isConnected());
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(MessageChannel::busName),
                                                           QString::fromLatin1(MessageChannel::objectPath),
                                                           QStringLiteral("com.brannox.demo.vpn"), method);
        QVariantList wire;
        for (const QVariant &a : arguments)
            wire << a;
        call.setArguments(wire);
        // Sent without blocking because the service lives in this same thread: a blocking call
        // would stop the event loop that has to answer it.
        QDBusPendingCall pending = caller.asyncCall(call, 5000);
        // Waits longer than the call's own 5 s limit, so a call that gets no answer ends as an
        // error reply that the checks below can judge.
        QVERIFY(QTest::qWaitFor([&] { return pending.isFinished(); }, 6000));
        QDBusMessage reply = pending.reply();
        // Closed before the checks, which may leave the function early, so the next row opens a
        // new connection under this name.
        QDBusConnection::disconnectFromBus(QStringLiteral("caller"));

        QCOMPARE(reply.type() == QDBusMessage::ErrorMessage, errorReply);
        if (!errorReply)
            QVERIFY(reply.arguments().isEmpty());
        // The reply has arrived by now, so the handler has either run for this call or will not
        // run for it.
        QCOMPARE(calls.size(), handlerCalled ? 1 : 0);
        if (handlerCalled) {
            QVariantMap got = calls.first();
            // D-Bus carries integers and doubles with their own types; compare as JSON-like values.
            QCOMPARE(QVariant(got).toJsonValue(), QVariant(received).toJsonValue());
        }
    }
};

QTEST_GUILESS_MAIN(TestVpnService)
#include "tst_vpnservice.moc"

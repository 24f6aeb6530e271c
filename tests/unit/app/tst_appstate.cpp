#include "app/appstate.h"
#include "app/navigator.h"
#include "app/theme.h"
#include "engine/vpnservice.h"
#include "fakeportal.h"
#include "fakes/testengine.h"
#include "support/await.h"
#include "profiles/error.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tessaway;

namespace {

using testsupport::await;

ProfilePtr makeProfile(const QString &name, const QString &host, ProfileType type = ProfileType::openconnect)
{
    auto p = std::make_shared<Profile>(Profile::create(name, host));
    p->type = type;
    return p;
}

// Connect/disconnect/status calls the engine saw, in order.
QStringList engineCalls()
{
    QStringList calls = testengine::calls();
    calls.removeAll(QStringLiteral("initLogger"));
    return calls;
}

QVariantMap statusReport(const QVariant &connected)
{
    return {{QStringLiteral("connected"), connected}};
}

} // namespace

class TestAppState : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_storePath;
    std::unique_ptr<VpnService> m_service;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<Navigator> m_navigator;

    // A new AppState on the same service and store, loaded unless asked otherwise.
    void restart(bool load = true)
    {
        m_navigator.reset();
        m_state.reset();
        m_state = std::make_unique<AppState>(*m_service);
        if (load)
            await(m_state->loadFromStore());
        m_navigator = std::make_unique<Navigator>();
        m_navigator->addObserver(&m_state->routeObserver());
    }

    AppState &state() { return *m_state; }

    void report(const QVariantMap &map)
    {
        m_service->handleChannelCall(QStringLiteral("statusChanged"), QVariant(map));
    }

    // Adds openconnect profiles a.example.com, b.example.com, ... and waits for the write.
    std::vector<ProfilePtr> addProfiles(int count)
    {
        std::vector<ProfilePtr> added;
        for (int i = 0; i < count; ++i) {
            const QChar letter(QLatin1Char(char('a' + i)));
            added.push_back(makeProfile(QString(letter).toUpper(), QStringLiteral("%1.example.com").arg(letter)));
            await(state().addProfile(added.back()));
        }
        await(m_service->readProfiles()); // orders after the writes just started
        return added;
    }

    ProfileList stored() { return await(m_service->readProfiles()); }

    QByteArray storeBytes()
    {
        QFile file(m_storePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits for a worker's closing message to reach the service; returns whether it was current.
    bool waitClosingMessage(QSignalSpy &spy, int count)
    {
        if (!QTest::qWaitFor([&] { return spy.size() >= count; }, 5000))
            throw std::runtime_error("no closing message arrived");
        return spy.at(count - 1).at(1).toBool();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_storePath = m_dir.filePath(QStringLiteral("settings.store"));
    }

    void makeService(bool installChannel)
    {
        VpnServiceOptions options;
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(m_storePath, platformKeyProvider(m_storePath)));
        options.installChannel = installChannel;
        // Tests that stand for an engine slow to end a connection should not wait long.
        options.disconnectBoundMs = 300;
        m_service = std::make_unique<VpnService>(std::move(options));
    }

    void init()
    {
        testengine::reset();
        QFile::remove(m_storePath);
        makeService(false);
        restart();
    }

    void cleanup()
    {
        testengine::setDisconnectEndsConnects(true);
        m_navigator.reset();
        m_state.reset();
        testengine::finishAll("");
        m_service.reset();
    }

    void lockedAfterStartWithDefaults()
    {
        QVERIFY(state().locked());
        QCOMPARE(state().themeMode(), ThemeMode::system);
        QVERIFY(state().profiles().empty());
        QCOMPARE(state().passcode(), QString());
        QVERIFY(!state().currentProfile().value());

        await(state().setPasscode(QStringLiteral("1234")));
        state().setLocked(false);
        restart(false);
        // Unset until loaded; reports already reach the handler and touch none of them.
        QVERIFY_THROWS_EXCEPTION(Error, state().profiles());
        QVERIFY_THROWS_EXCEPTION(Error, state().themeMode());
        QVERIFY_THROWS_EXCEPTION(Error, state().passcode());
        report(statusReport(false));
        report(statusReport(true));
        QSignalSpy notified(&state(), &AppState::changed);
        await(state().loadFromStore());
        QCOMPARE(notified.size(), 1);
        QCOMPARE(state().passcode(), QStringLiteral("1234"));
        QVERIFY(state().locked());
    }

    void storedConnectedProfileLoadsConnected()
    {
        const ProfilePtr a = makeProfile(QStringLiteral("A"), QStringLiteral("a.example.com"));
        a->connected = true;
        await(m_service->writeProfiles({a}));
        restart();
        QCOMPARE(state().profiles().size(), std::size_t(1));
        const ProfilePtr loaded = state().profiles().front();
        QVERIFY(loaded->connected);

        QSignalSpy notified(&state(), &AppState::changed);
        await(state().connectProfile(loaded));
        QCOMPARE(notified.size(), 0);
        QVERIFY(engineCalls().isEmpty());
        QVERIFY(!state().currentProfile().value());
    }

    void connectedReport_data()
    {
        QTest::addColumn<QStringList>("stack"); // pushed over "/": names, "dialog" for a dialog
        QTest::addColumn<bool>("withCurrent");
        QTest::addColumn<bool>("pushes");

        QTest::newRow("home on top") << QStringList{} << true << true;
        QTest::newRow("dialog on top") << QStringList{"dialog"} << true << true;
        QTest::newRow("detail on top") << QStringList{"/profile_detail"} << true << false;
        QTest::newRow("dialog over detail") << QStringList{"/profile_detail", "dialog"} << true << true;
        QTest::newRow("settings on top") << QStringList{"/settings"} << true << true;
        QTest::newRow("no current profile") << QStringList{} << false << true;
    }

    void connectedReport()
    {
        QFETCH(QStringList, stack);
        QFETCH(bool, withCurrent);
        QFETCH(bool, pushes);

        const ProfilePtr a = addProfiles(1).front();
        if (withCurrent) {
            a->type = ProfileType::wireguard; // no worker needed for this case
            await(state().connectProfile(a));
            a->connected = false; // the report must set it again
        }
        for (const QString &name : stack) {
            if (name == QLatin1String("dialog"))
                m_navigator->pushDialog();
            else
                m_navigator->pushNamed(name, a->id);
        }
        const int depth = m_navigator->depth();
        QSignalSpy notified(&state(), &AppState::changed);

        QVERIFY(state().locked());
        report(statusReport(true));

        QCOMPARE(notified.size(), 0);
        QCOMPARE(a->connected, withCurrent);
        QCOMPARE(m_navigator->depth(), depth + (pushes ? 1 : 0));
        if (pushes) {
            QCOMPARE(m_navigator->topName(), QStringLiteral("/profile_detail"));
            QCOMPARE(m_navigator->top().kind, RouteKind::page);
            QCOMPARE(m_navigator->top().argument, withCurrent ? QVariant(a->id) : QVariant());
        }
    }

    void connectedReportWithoutNavigator()
    {
        restart();
        m_navigator.reset();
        QVERIFY(!state().routeObserver().navigator());
        report(statusReport(true)); // nothing to push on, nothing fails
    }

    void disconnectedReport_data()
    {
        QTest::addColumn<QVariant>("msg"); // invalid: no "msg" member
        QTest::newRow("with message") << QVariant(QStringLiteral("gateway closed the session"));
        QTest::newRow("without message") << QVariant();
        QTest::newRow("empty message") << QVariant(QString(""));
    }

    void disconnectedReport()
    {
        QFETCH(QVariant, msg);
        const ProfilePtr a = addProfiles(1).front();
        a->type = ProfileType::wireguard;
        await(state().connectProfile(a));
        a->lastErr = QStringLiteral("earlier error");

        QSignalSpy notified(&state(), &AppState::changed);
        QSignalSpy holderChanged(&state().currentProfile(), &ProfileHolder::changed);
        ProfilePtr currentWhenNotified;
        connect(&state(), &AppState::changed, this, [&] { currentWhenNotified = state().currentProfile().value(); });

        QVariantMap map = statusReport(false);
        if (msg.isValid())
            map.insert(QStringLiteral("msg"), msg);
        report(map);

        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, msg.isValid() ? OptText(msg.toString()) : OptText());
        QCOMPARE(notified.size(), 1);
        QCOMPARE(currentWhenNotified, a); // notified before the holder is cleared
        QCOMPARE(holderChanged.size(), 1);
        QVERIFY(!state().currentProfile().value());

        // A second report finds no current profile and changes nothing.
        report({{QStringLiteral("connected"), false}, {QStringLiteral("msg"), QStringLiteral("second")}});
        QCOMPARE(a->lastErr, msg.isValid() ? OptText(msg.toString()) : OptText());
        QCOMPARE(notified.size(), 1);
        QCOMPARE(holderChanged.size(), 1);
        disconnect(&state(), &AppState::changed, this, nullptr);
    }

    void badReport_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::newRow("no connected") << QVariantMap{{"msg", "x"}};
        QTest::newRow("connected is text") << QVariantMap{{"connected", "true"}};
        QTest::newRow("connected is number") << QVariantMap{{"connected", 1}};
        QTest::newRow("connected is null") << QVariantMap{{"connected", QVariant()}};
        QTest::newRow("msg is number") << QVariantMap{{"connected", false}, {"msg", 5}};
        QTest::newRow("msg is list") << QVariantMap{{"connected", false}, {"msg", QStringList{"a"}}};
    }

    // The channel answers with an error reply; nothing has changed.
    void badReport()
    {
        QFETCH(QVariantMap, map);
        const ProfilePtr a = addProfiles(1).front();
        a->type = ProfileType::wireguard;
        await(state().connectProfile(a));
        a->lastErr = QStringLiteral("kept");
        m_navigator->pushDialog();
        QSignalSpy notified(&state(), &AppState::changed);

        QVERIFY_THROWS_EXCEPTION(Error, report(map));

        QVERIFY(a->connected);
        QCOMPARE(a->lastErr, OptText(QStringLiteral("kept")));
        QCOMPARE(state().currentProfile().value(), a);
        QCOMPARE(m_navigator->depth(), 2);
        QCOMPARE(notified.size(), 0);
    }

    // The same over the real channel: the native side gets an error reply.
    void badReportOverChannel()
    {
        m_navigator.reset();
        m_state.reset();
        m_service.reset();
        makeService(true);
        QVERIFY(m_service->channelInstalled());
        restart();
        const ProfilePtr a = addProfiles(1).front();
        a->type = ProfileType::wireguard;
        await(state().connectProfile(a));
        QSignalSpy notified(&state(), &AppState::changed);

        QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("native-side"));
        const auto call = [&](const QVariantMap &map) {
            QDBusMessage message = QDBusMessage::createMethodCall(
                QStringLiteral("com.brannox.demo"), QStringLiteral("/com/brannox/demo/vpn"),
                QStringLiteral("com.brannox.demo.vpn"), QStringLiteral("statusChanged"));
            message << map;
            QDBusPendingCallWatcher watcher(caller.asyncCall(message));
            if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, 5000))
                return QDBusMessage();
            return watcher.reply();
        };
        const QDBusMessage bad = call({{QStringLiteral("connected"), QStringLiteral("yes")}});
        QCOMPARE(bad.type(), QDBusMessage::ErrorMessage);
        QVERIFY(a->connected);
        QCOMPARE(state().currentProfile().value(), a);
        QCOMPARE(notified.size(), 0);

        const QDBusMessage good = call({{QStringLiteral("connected"), false}, {QStringLiteral("msg"), QStringLiteral("bye")}});
        QCOMPARE(good.type(), QDBusMessage::ReplyMessage);
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText(QStringLiteral("bye")));
        QCOMPARE(notified.size(), 1);
        QDBusConnection::disconnectFromBus(QStringLiteral("native-side"));
    }

    void connectWhileAnotherIsConnected()
    {
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0], b = profiles[1];
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        a->lastErr = QStringLiteral("stale");
        b->lastErr = QStringLiteral("old");
        const int callsBefore = int(engineCalls().size());
        QSignalSpy notified(&state(), &AppState::changed);

        await(state().connectProfile(b));
        QVERIFY(testengine::waitBlocked(1));

        // A's connection is over, its closing message handled, before B's starts.
        QCOMPARE(engineCalls().mid(callsBefore), (QStringList{"vpnDisconnect", "vpnConnect"}));
        QCOMPARE(closing.size(), 1);
        QVERIFY(testengine::requests().last().contains("b.example.com"));
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText());
        QVERIFY(b->connected);
        QCOMPARE(state().currentProfile().value(), b);
        QCOMPARE(notified.size(), 3); // A's closing message, A's disconnect, B's connect
        // Written between the stop and the start: A stopped, B not yet marked.
        const ProfileList saved = stored();
        QCOMPARE(saved.size(), std::size_t(2));
        QVERIFY(!saved[0]->connected);
        QCOMPARE(saved[0]->lastErr, OptText());
        QVERIFY(!saved[1]->connected);
    }

    void connectWithNoneConnected()
    {
        const ProfilePtr b = addProfiles(2)[1];
        b->lastErr = QStringLiteral("old");
        QSignalSpy notified(&state(), &AppState::changed);
        await(state().connectProfile(b));
        QVERIFY(testengine::waitBlocked(1));

        QCOMPARE(engineCalls(), QStringList{"vpnConnect"});
        QCOMPARE(b->lastErr, OptText());
        QVERIFY(b->connected);
        QCOMPARE(state().currentProfile().value(), b);
        QCOMPARE(notified.size(), 2);
        const ProfileList saved = stored();
        QCOMPARE(saved[1]->lastErr, OptText()); // cleared and written before the start
        QVERIFY(!saved[1]->connected);
    }

    void connectNonOpenconnect()
    {
        const ProfilePtr w = makeProfile(QStringLiteral("W"), QStringLiteral("w.example.com"), ProfileType::wireguard);
        await(state().addProfile(w));
        await(state().connectProfile(w));
        QVERIFY(w->connected);
        QCOMPARE(state().currentProfile().value(), w);
        QVERIFY(!engineCalls().contains(QStringLiteral("vpnConnect")));
    }

    void addProfileEquality()
    {
        QSignalSpy notified(&state(), &AppState::changed);
        const ProfilePtr p = makeProfile(QStringLiteral("P"), QStringLiteral("p.example.com"));
        await(state().addProfile(p));
        await(state().addProfile(p));
        QCOMPARE(state().profiles().size(), std::size_t(1));
        QCOMPARE(notified.size(), 1);

        auto sameIdSameHost = makeProfile(QStringLiteral("Other name"), QStringLiteral("p.example.com"));
        sameIdSameHost->id = p->id;
        await(state().addProfile(sameIdSameHost));
        QCOMPARE(state().profiles().size(), std::size_t(1));
        QCOMPARE(notified.size(), 1);

        auto sameIdOtherHost = makeProfile(QStringLiteral("P"), QStringLiteral("q.example.com"));
        sameIdOtherHost->id = p->id;
        await(state().addProfile(sameIdOtherHost));
        QCOMPARE(state().profiles().size(), std::size_t(2));
        QCOMPARE(state().profiles().back(), sameIdOtherHost);
        QCOMPARE(notified.size(), 2);
        QCOMPARE(stored().size(), std::size_t(2));
    }

    void removeConnectedProfile()
    {
        testengine::setDisconnectEndsConnects(false);
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0];
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        QSignalSpy notified(&state(), &AppState::changed);
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);

        // An equal copy finds the listed object.
        auto copy = std::make_shared<Profile>(*a);
        await(state().removeProfile(copy));
        QCOMPARE(state().profiles().size(), std::size_t(1));
        QCOMPARE(state().profiles().front(), profiles[1]);
        QCOMPARE(notified.size(), 1);
        QVERIFY(!engineCalls().contains(QStringLiteral("vpnDisconnect")));
        QCOMPARE(testengine::blockedCount(), 1);
        QCOMPARE(state().currentProfile().value(), a);

        testengine::finishOldest("tunnel ended");
        QVERIFY(waitClosingMessage(closing, 1));
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText(QStringLiteral("tunnel ended")));
        QVERIFY(!state().currentProfile().value());
        QCOMPARE(stored().size(), std::size_t(1));
    }

    void themeMode()
    {
        QSignalSpy notified(&state(), &AppState::changed);
        await(m_service->readThemeMode());
        const QByteArray before = storeBytes();
        await(state().setThemeMode(ThemeMode::system));
        await(m_service->readThemeMode()); // after any write that would have been issued
        QCOMPARE(notified.size(), 0);
        QCOMPARE(storeBytes(), before);

        const int depth = m_navigator->depth();
        QFuture<void> write = state().setThemeMode(ThemeMode::dark);
        QCOMPARE(notified.size(), 1); // in effect and notified before the write
        QCOMPARE(state().themeMode(), ThemeMode::dark);
        await(write);
        QCOMPARE(await(m_service->readThemeMode()), ThemeMode::dark);
        QCOMPARE(m_navigator->depth(), depth);
    }

    // `system` follows the desktop portal; `light` and `dark` force.
    void themeFollowsDesktop()
    {
        FakePortal portal(1);
        QVERIFY(portal.start());
        DesktopAppearance appearance;
        QSignalSpy settled(&appearance, &DesktopAppearance::settled);
        QVERIFY(settled.wait(5000));
        ThemeController theme(state(), appearance);
        QCOMPARE(theme.modeName(), QStringLiteral("system"));
        QVERIFY(theme.dark());

        await(state().setThemeMode(ThemeMode::light));
        QCOMPARE(theme.modeName(), QStringLiteral("light"));
        QVERIFY(!theme.dark());
        portal.change(1);
        await(state().setThemeMode(ThemeMode::dark));
        QVERIFY(theme.dark());
        portal.change(2);
        QTRY_VERIFY(!appearance.prefersDark());
        QVERIFY(theme.dark());
        await(state().setThemeMode(ThemeMode::system));
        QVERIFY(!theme.dark());
        portal.change(1);
        QTRY_VERIFY(theme.dark());
    }

    void staleClosingMessage_data()
    {
        QTest::addColumn<int>("typeOfBValue");
        QTest::newRow("B openconnect") << int(ProfileType::openconnect);
        QTest::newRow("B wireguard") << int(ProfileType::wireguard);
    }

    // A's closing message arrives after B became current: B keeps its state and its error.
    void staleClosingMessage()
    {
        QFETCH(int, typeOfBValue);
        const ProfileType typeOfB = ProfileType(typeOfBValue);
        testengine::setDisconnectEndsConnects(false);
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0], b = profiles[1];
        b->type = typeOfB;
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        await(state().connectProfile(b));
        const bool bRuns = typeOfB == ProfileType::openconnect;
        QVERIFY(testengine::waitBlocked(bRuns ? 2 : 1));
        QSignalSpy notified(&state(), &AppState::changed);

        QCOMPARE(testengine::finishOldest("A's session ended"), 1);
        QVERIFY(!waitClosingMessage(closing, 1));
        QVERIFY(b->connected);
        QCOMPARE(b->lastErr, OptText());
        QCOMPARE(state().currentProfile().value(), b);
        QCOMPARE(a->lastErr, OptText());
        QCOMPARE(notified.size(), 0);

        if (bRuns) {
            QCOMPARE(testengine::finishOldest("B's session ended"), 1);
            QVERIFY(waitClosingMessage(closing, 2));
            QVERIFY(!b->connected);
            QCOMPARE(b->lastErr, OptText(QStringLiteral("B's session ended")));
            QVERIFY(!state().currentProfile().value());
        }
    }

    // The user's own disconnect leaves the profile current until its closing message.
    void userDisconnectThenClosingMessage()
    {
        testengine::setDisconnectEndsConnects(false);
        const ProfilePtr a = addProfiles(1).front();
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        QSignalSpy notified(&state(), &AppState::changed);

        await(state().disconnectProfile(a));
        QVERIFY(!a->connected);
        QCOMPARE(state().currentProfile().value(), a);
        QCOMPARE(notified.size(), 1);

        testengine::finishOldest("disconnected by user");
        QVERIFY(waitClosingMessage(closing, 1));
        QVERIFY(!state().currentProfile().value());
        QCOMPARE(a->lastErr, OptText(QStringLiteral("disconnected by user")));
        QCOMPARE(notified.size(), 2);
    }

    void updateAndLookUp()
    {
        const ProfilePtr a = addProfiles(1).front();
        a->connected = true;
        a->lastErr = QStringLiteral("kept");
        const QByteArray before = storeBytes();
        QSignalSpy notified(&state(), &AppState::changed);

        auto edited = makeProfile(QStringLiteral("Renamed"), QStringLiteral("new.example.com"));
        edited->id = a->id;
        await(state().updateProfile(edited));
        QCOMPARE(a->name, QStringLiteral("Renamed"));
        QCOMPARE(a->firstHost(), OptText(QStringLiteral("new.example.com")));
        QVERIFY(a->connected);
        QCOMPARE(a->lastErr, OptText(QStringLiteral("kept")));
        QCOMPARE(notified.size(), 1);
        QCOMPARE(state().profileById(a->id), a);

        auto unknown = makeProfile(QStringLiteral("X"), QStringLiteral("x.example.com"));
        QVERIFY_THROWS_EXCEPTION(Error, await(state().updateProfile(unknown)));
        QVERIFY_THROWS_EXCEPTION(Error, state().profileById(unknown->id));
        QCOMPARE(notified.size(), 1);
        await(m_service->readProfiles());
        QCOMPARE(storeBytes(), before); // edits reach the store only with saveProfiles

        await(state().saveProfiles());
        QCOMPARE(notified.size(), 2);
        QCOMPARE(stored().front()->name, QStringLiteral("Renamed"));
    }

    void statusAndPasscode()
    {
        const ProfilePtr a = addProfiles(1).front();
        QCOMPARE(await(state().profileStatus(a)), QStringLiteral("{}"));
        QVERIFY(!engineCalls().contains(QStringLiteral("vpnStatus")));
        await(state().connectProfile(a));
        testengine::setStatus("{\"rx\":1}");
        QCOMPARE(await(state().profileStatus(a)), QStringLiteral("{\"rx\":1}"));

        QSignalSpy notified(&state(), &AppState::changed);
        QFuture<void> write = state().setPasscode(QStringLiteral("4321"));
        QCOMPARE(notified.size(), 0); // only after the write
        QCOMPARE(state().passcode(), QString());
        await(write);
        QCOMPARE(notified.size(), 1);
        QCOMPARE(state().passcode(), QStringLiteral("4321"));
        QCOMPARE(await(m_service->readPasscode()), std::optional<QString>(QStringLiteral("4321")));

        state().setLocked(false);
        QVERIFY(!state().locked());
        QCOMPARE(notified.size(), 1);
    }

    void currentProfileHolderKeepsEqualObject()
    {
        ProfileHolder holder;
        QSignalSpy changed(&holder, &ProfileHolder::changed);
        holder.set(nullptr);
        QCOMPARE(changed.size(), 0);
        const ProfilePtr p = makeProfile(QStringLiteral("P"), QStringLiteral("p.example.com"));
        holder.set(p);
        QCOMPARE(changed.size(), 1);
        auto equal = makeProfile(QStringLiteral("Other"), QStringLiteral("p.example.com"));
        equal->id = p->id;
        holder.set(equal);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(holder.value(), p);
        holder.set(nullptr);
        QCOMPARE(changed.size(), 2);
    }

    // Several notifications within one event give one rebuild; hooks die with their screen.
    void rebuildHook()
    {
        QCoreApplication::sendPostedEvents(); // the loading's own rebuild
        int builds = 0;
        auto screen = std::make_unique<QObject>();
        state().onRebuild(screen.get(), [&] { ++builds; });
        QCOMPARE(builds, 0);
        QTRY_COMPARE(builds, 1); // the screen's first build

        (void)state().addProfile(makeProfile(QStringLiteral("A"), QStringLiteral("a.example.com")));
        (void)state().addProfile(makeProfile(QStringLiteral("B"), QStringLiteral("b.example.com")));
        (void)state().addProfile(makeProfile(QStringLiteral("C"), QStringLiteral("c.example.com")));
        QCOMPARE(builds, 1);
        QTRY_COMPARE(builds, 2);
        QTest::qWait(20);
        QCOMPARE(builds, 2);

        screen.reset();
        (void)state().addProfile(makeProfile(QStringLiteral("D"), QStringLiteral("d.example.com")));
        QTest::qWait(20);
        QCOMPARE(builds, 2);
    }
};

QTEST_GUILESS_MAIN(TestAppState)
#include "tst_appstate.moc"

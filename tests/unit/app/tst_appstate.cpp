/*
 * Drives AppState, with a VpnService and an encrypted store beneath it, against a scripted engine,
 * and checks what the user, the navigator and the store get to see. init() gives each test
 * function an empty store and a new service, state and navigator; cleanup() takes them down and
 * ends connections left in the engine. A test acts through state(), plays the native side with
 * report(), and then compares switches, errors, signals, screens, engine calls and stored
 * profiles. restart() replaces the state and the navigator but keeps service and store, which
 * stands for a new start of the application. The engine's script and its record of calls are
 * shared by the whole process, so they have to be reset between tests.
 */
#include "app/appstate.h"
#include "app/navigator.h"
#include "app/theme.h"
#include "engine/connectworker.h"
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
#include <QRandomGenerator>
#include <QTest>

#include <QDateTime>

#include <algorithm>
#include <limits>
#include <memory>

using namespace tessaway;

namespace {

using testsupport::await;

// Every call gives a profile with an id of its own, so two made with the same name and host are
// still different profiles. A test that needs an equal one copies the id over by hand.
ProfilePtr makeProfile(const QString &name, const QString &host, ProfileType type = ProfileType::openconnect)
{
    auto p = std::make_shared<Profile>(Profile::create(name, host));
    p->type = type;
    return p;
}

// Connect/disconnect/status calls the engine saw, in order. A disconnect is re-issued until
// the connection has ended; repeats in a row count once.
QStringList engineCalls()
{
    QStringList calls;
    for (const QString &call : testengine::calls()) {
        // Only repeated disconnects are folded; two vpnConnect in a row both stay, so a doubled
        // start is seen. For example initLogger, vpnConnect, vpnDisconnect, vpnDisconnect,
        // vpnConnect becomes vpnConnect, vpnDisconnect, vpnConnect.
        if (call != QLatin1String("initLogger") && (calls.isEmpty() || calls.last() != call || call != QLatin1String("vpnDisconnect")))
            calls << call;
    }
    return calls;
}

QVariantMap statusReport(const QVariant &connected)
{
    return {{QStringLiteral("connected"), connected}};
}

} // namespace

// Members are destroyed from the last declared to the first, and the order counts: the navigator
// goes before the state that observes it, the state before the service it was built on, and the
// directory after everything that uses the store file in it.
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
        // The old navigator still has the old state's observer, so it goes first. The old state is
        // gone before the new one is built, so that two are never on the service at once.
        m_navigator.reset();
        m_state.reset();
        m_state = std::make_unique<AppState>(*m_service);
        if (load)
            await(m_state->loadFromStore());
        m_navigator = std::make_unique<Navigator>();
        // The state reaches the navigator only through this observer. Without it, as in
        // connectedReportWithoutNavigator, routeObserver().navigator() is null and a report pushes
        // no screen.
        m_navigator->addObserver(&m_state->routeObserver());
    }

    AppState &state() { return *m_state; }

    void report(const QVariantMap &map)
    {
        // Calls the handler directly in this thread, without D-Bus, so its effects are there on
        // return and an Error it throws reaches the test. badReport() relies on that; over the
        // real channel the same Error becomes an error reply.
        m_service->handleChannelCall(QStringLiteral("statusChanged"), QVariant(map));
    }

    // Adds openconnect profiles a.example.com, b.example.com, ... and waits for the write.
    std::vector<ProfilePtr> addProfiles(int count)
    {
        std::vector<ProfilePtr> added;
        for (int i = 0; i < count; ++i) {
            // Index 0 gives name "A" and host a.example.com, index 1 "B" and b.example.com; a
            // count above 26 would run past the letters.
            const QChar letter(QLatin1Char(char('a' + i)));
            added.push_back(makeProfile(QString(letter).toUpper(), QStringLiteral("%1.example.com").arg(letter)));
            await(state().addProfile(added.back()));
        }
        await(m_service->readProfiles()); // orders after the writes just started
        return added;
    }

    // Asks the service, not the state, so a test sees what was written and not what the state
    // holds in memory.
    ProfileList stored() { return await(m_service->readProfiles()); }

    QByteArray storeBytes()
    {
        // The raw file, for checks that nothing at all was written in between. A file that cannot
        // be opened counts as empty.
        QFile file(m_storePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits for a worker's closing message to reach the service; returns whether it was current.
    bool waitClosingMessage(QSignalSpy &spy, int count)
    {
        // Throws where a test function would use QVERIFY, because that macro returns without a
        // value and this function has to give one.
        if (!QTest::qWaitFor([&] { return spy.size() >= count; }, 5000))
            throw std::runtime_error("no closing message arrived");
        // The count starts at 1 and covers the spy's whole life: for the second message pass 2,
        // which reads entry 1. The signal's second argument tells whether the message was current.
        return spy.at(count - 1).at(1).toBool();
    }

    // One round of randomConnectionChanges: "" when every invariant held, else what broke.
    QString runRandomRound(quint32 seed)
    {
        QRandomGenerator random(seed);
        // Collects over the whole round, so check() looks at every closing message so far each
        // time and not just at the newest.
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        std::vector<ProfilePtr> all; // every profile of the round, removed ones included
        for (const ProfilePtr &p : addProfiles(3))
            all.push_back(p);
        // A profile the engine cannot connect is in the draw as well, so refused connects are
        // mixed in with the real ones.
        const ProfilePtr w = makeProfile(QStringLiteral("W"), QStringLiteral("w.example.com"), ProfileType::wireguard);
        await(state().addProfile(w));
        all.push_back(w);
        int serial = 0;
        QStringList log;

        // Logs the event and then tests three rules: at most one switch is on, at most one engine
        // connection is running, and every closing message so far was current when it arrived.
        // Removed profiles are counted too, so one that kept its switch on after leaving the list
        // is found. The log goes into the text because a failure mostly makes sense only with the
        // steps before it.
        const auto check = [&](const QString &after) -> QString {
            log << after;
            const auto connected = std::count_if(all.begin(), all.end(), [](const ProfilePtr &p) { return p->connected; });
            if (connected > 1)
                return QStringLiteral("%1 profiles marked connected after %2").arg(connected).arg(log.join(QLatin1String(", ")));
            if (testengine::blockedCount() > 1)
                return QStringLiteral("%1 engine connections after %2").arg(testengine::blockedCount()).arg(log.join(QLatin1String(", ")));
            for (const QList<QVariant> &arrived : closing) {
                if (!arrived.at(1).toBool())
                    return QStringLiteral("closing message \"%1\" did not reach the handler after %2")
                        .arg(arrived.at(0).toString(), log.join(QLatin1String(", ")));
            }
            return QString();
        };
        const auto pick = [&]() -> ProfilePtr {
            // Draws from the list as it stands now, so a removed profile is not picked again. An
            // empty list gives null, and the event is then skipped.
            const ProfileList &list = state().profiles();
            return list.empty() ? nullptr : list[random.bounded(int(list.size()))];
        };

        // The draw gives 0 to 9, which weights the events: three in ten connect, two disconnect,
        // and one each removes a profile, ends an engine connection, sends a report, changes how
        // the engine takes a disconnect, or waits.
        for (int event = 0; event < 40; ++event) {
            QString failure;
            switch (random.bounded(10)) {
            case 0:
            case 1:
            case 2:
                if (const ProfilePtr p = pick()) {
                    (void)state().connectProfile(p);
                    // Looked at before any event is processed, so the switch has to move within
                    // the call itself. The future is dropped on purpose: later events are meant to
                    // meet connects still under way. A wireguard profile is left out, since its
                    // switch stays off.
                    if (p->type == ProfileType::openconnect && !p->connected)
                        return QStringLiteral("switch of %1 not on at once").arg(p->name);
                    failure = check(QStringLiteral("connect ") + p->name);
                }
                break;
            case 3:
            case 4:
                if (const ProfilePtr p = pick()) {
                    (void)state().disconnectProfile(p);
                    // Holds for both types, and also when the connection itself still needs time
                    // to end.
                    if (p->connected)
                        return QStringLiteral("switch of %1 not off at once").arg(p->name);
                    failure = check(QStringLiteral("disconnect ") + p->name);
                }
                break;
            case 5:
                // A new profile takes the place of the removed one, so the list keeps its four
                // entries through all forty events. The removed one may be connected or in the
                // middle of connecting.
                if (const ProfilePtr p = pick()) {
                    (void)state().removeProfile(p);
                    const ProfilePtr fresh = makeProfile(QStringLiteral("N%1").arg(++serial),
                                                         QStringLiteral("n%1.example.com").arg(serial));
                    (void)state().addProfile(fresh);
                    all.push_back(fresh);
                    failure = check(QStringLiteral("remove ") + p->name);
                }
                break;
            case 6:
                // With no connection running there is nothing to end, and the event is neither
                // logged nor checked.
                if (testengine::finishOldest(QStringLiteral("end-%1").arg(++serial).toUtf8()) > 0)
                    failure = check(QStringLiteral("engine ends"));
                break;
            case 7:
                // The map is well formed, so the handler has no ground to refuse it and an
                // exception counts as a broken round. It may say connected or not, whatever the
                // engine is doing at that moment.
                try {
                    report({{QStringLiteral("connected"), random.bounded(2) == 0},
                            {QStringLiteral("msg"), QStringLiteral("channel-%1").arg(++serial)}});
                } catch (const std::exception &e) {
                    return QStringLiteral("report failed: %1").arg(QString::fromUtf8(e.what()));
                }
                failure = check(QStringLiteral("channel report"));
                break;
            case 8:
                // In three draws of four a disconnect ends the connection; in the fourth the
                // engine ignores it. The choice holds until this event is drawn again or the loop
                // is over.
                testengine::setDisconnectEndsConnects(random.bounded(4) != 0);
                break;
            default:
                // Up to 29 ms, so the worker threads get differently far before the next event.
                QTest::qWait(int(random.bounded(30)));
                failure = check(QStringLiteral("wait"));
                break;
            }
            if (!failure.isEmpty())
                return failure;
            // Runs what the event has queued and checks again, since a rule may hold right after
            // the call and break only when a queued message is handled.
            QCoreApplication::processEvents();
            if (const QString after = check(QStringLiteral("events")); !after.isEmpty())
                return after;
        }

        // Settled: the engine has caught up with the switches.
        testengine::setDisconnectEndsConnects(true);
        // Removed profiles are waited for as well, because their connections may still be ending
        // after the row has gone.
        const bool settled = QTest::qWaitFor([&] {
            return std::none_of(all.begin(), all.end(), [&](const ProfilePtr &p) { return state().connectionPending(*p); });
        }, 5000);
        if (!settled)
            return QStringLiteral("never settled after %1").arg(log.join(QLatin1String(", ")));
        // The rules checked so far allow one switch on at most, so the first found is the only
        // one. From it follows the wanted number of engine connections, 1 or 0.
        const auto on = std::find_if(all.begin(), all.end(), [](const ProfilePtr &p) { return p->connected; });
        if (testengine::waitBlocked(on != all.end() ? 1 : 0, 5000) && testengine::blockedCount() != (on != all.end() ? 1 : 0))
            return QStringLiteral("%1 engine connections when settled").arg(testengine::blockedCount());
        if (on != all.end() && state().currentProfile().value() != *on)
            return QStringLiteral("%1 is connected but not current when settled after %2")
                .arg((*on)->name, log.join(QLatin1String(", ")));
        return check(QStringLiteral("settled"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // When this function fails QtTest runs none of the tests, so a missing directory or
        // session bus shows as one failure here and not as many further on.
        QVERIFY(m_dir.isValid());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_storePath = m_dir.filePath(QStringLiteral("settings.store"));
    }

    // Stands among the slots but takes an argument, and QtTest runs only slots without any, so it
    // is not taken for a test.
    void makeService(bool installChannel)
    {
        VpnServiceOptions options;
        options.store = std::make_unique<ProfileStore>(
            std::make_unique<SecureStore>(m_storePath, platformKeyProvider(m_storePath)));
        // Without the channel, reports reach the service only through report().
        // badReportOverChannel() asks for the channel and calls it over the bus.
        options.installChannel = installChannel;
        // Tests that stand for an engine slow to end a connection should not wait long.
        options.disconnectBoundMs = 300;
        // The new service is built before the old one is destroyed. A caller that must not have
        // both at once, as with the channel, resets m_service first.
        m_service = std::make_unique<VpnService>(std::move(options));
    }

    void init()
    {
        // The engine's calls, requests and script outlive a test, so they are cleared first. The
        // store file goes before a service is built on it; where there is none yet, the failed
        // removal does not matter.
        testengine::reset();
        QFile::remove(m_storePath);
        makeService(false);
        restart();
    }

    // Has to bear being run twice in a row: randomConnectionChanges() calls it after each round
    // and QtTest calls it once more at the end, when the service is already null.
    void cleanup()
    {
        // A test may have left the engine ignoring disconnects. It has to obey again before the
        // state and the service are taken down.
        testengine::setDisconnectEndsConnects(true);
        m_navigator.reset();
        m_state.reset();
        // A worker may still be on its way into vpnConnect: end it once it is there, so no
        // connection of this test is left for the next one to see.
        if (m_service) {
            // finishAll is repeated on every turn of the wait, because a worker that reaches
            // vpnConnect after one call would otherwise stay blocked there. The wait also runs the
            // event loop between the turns.
            QVERIFY(QTest::qWaitFor([&] {
                testengine::finishAll("");
                return !m_service->hasLiveConnection();
            }, 5000));
        }
        m_service.reset();
    }

    void lockedAfterStartWithDefaults()
    {
        // With an empty store the state is loaded and locked, even though no passcode is set; the
        // passcode is then an empty string.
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
        // The spy was made after the two reports, so this one notification belongs to the loading.
        QCOMPARE(notified.size(), 1);
        QCOMPARE(state().passcode(), QStringLiteral("1234"));
        // The unlock above belonged to the earlier state. Being unlocked is not stored, so a new
        // start is locked again.
        QVERIFY(state().locked());
    }

    // A start that shows the first rows before the rest is read: the calls made meanwhile wait
    // for the whole list and then run in their turn, so the list and the store end as they would
    // after a whole read (nothing lost, nothing reordered, no write of the first rows alone).
    void firstRowsShownThenTheRest()
    {
        const std::vector<ProfilePtr> added = addProfiles(6); // A..F
        const QByteArray before = storeBytes();
        restart(false);
        // Gives two futures: "shown" finishes when the first two rows are in, "whole" when all
        // are. The rest counts as pending from this call on, even before the first rows have been
        // read.
        const AppState::Loading loading = state().loadFromStoreInTwo(2);
        QVERIFY(state().restOfListPending());
        // Made before anything is read: held, in this order.
        const ProfilePtr g = makeProfile(QStringLiteral("G"), QStringLiteral("g.example.com"));
        QFuture<void> add = state().addProfile(g);
        // A copy serves here because the new state has not loaded its own B yet; the profile to
        // remove is found by equality and not by pointer.
        QFuture<void> remove = state().removeProfile(std::make_shared<Profile>(*added[1])); // B
        auto renamed = std::make_shared<Profile>(*added[4]);
        renamed->name = QStringLiteral("E2");
        QFuture<void> update = state().updateProfile(renamed); // E, by its id
        QFuture<void> save = state().saveProfiles();
        QVERIFY(!add.isFinished() && !remove.isFinished() && !update.isFinished() && !save.isFinished());
        QCOMPARE(storeBytes(), before); // nothing written yet

        await(loading.shown);
        QVERIFY(state().isLoaded());
        // The rest may have arrived by the time the first await returns. The checks on the
        // half-read list are then skipped, as they would fail for no fault.
        if (!loading.whole.isFinished()) {
            // The first rows alone; the calls still wait.
            QCOMPARE(state().profiles().size(), size_t(2));
            QCOMPARE(state().profiles()[1]->name, QStringLiteral("B"));
            QVERIFY(!add.isFinished());
            QCOMPARE(storeBytes(), before);
        }
        await(loading.whole);
        QVERIFY(!state().restOfListPending());
        await(add);
        await(remove);
        await(update);
        await(save);
        const auto names = [](const ProfileList &list) {
            QStringList out;
            for (const ProfilePtr &p : list)
                out << p->name;
            return out;
        };
        // What the four held calls make of A to F when run in the order they were made: G goes to
        // the end, B is gone, and E keeps its place under its new name.
        const QStringList expected{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("D"),
                                   QStringLiteral("E2"), QStringLiteral("F"), QStringLiteral("G")};
        QCOMPARE(names(state().profiles()), expected);
        QCOMPARE(names(stored()), expected);

        // Once the whole list is in, calls run at once again.
        restart(false);
        const AppState::Loading again = state().loadFromStoreInTwo(4);
        await(again.whole);
        QCOMPARE(names(state().profiles()), expected);
        // Finished on return shows that the removal was not held back. The six profiles listed
        // above become five.
        QVERIFY(state().removeProfile(state().profiles()[0]).isFinished());
        QCOMPARE(state().profiles().size(), size_t(5));
    }

    // No tunnel survives a restart: a profile stored while connected loads disconnected (the
    // stored text keeps the flag), and connecting it starts its connection.
    void storedConnectedProfileLoadsDisconnected()
    {
        const ProfilePtr a = makeProfile(QStringLiteral("A"), QStringLiteral("a.example.com"));
        a->connected = true;
        a->lastErr = QStringLiteral("kept");
        // Goes past the state straight to the service, so the set flag reaches the store without
        // any connection having been made.
        await(m_service->writeProfiles({a}));
        restart();
        QCOMPARE(state().profiles().size(), std::size_t(1));
        const ProfilePtr loaded = state().profiles().front();
        QVERIFY(!loaded->connected);
        QCOMPARE(loaded->lastErr, OptText(QStringLiteral("kept")));
        QVERIFY(stored().front()->connected);

        await(state().connectProfile(loaded));
        QVERIFY(testengine::waitBlocked(1));
        QCOMPARE(engineCalls(), QStringList{"vpnConnect"});
        QCOMPARE(state().currentProfile().value(), loaded);
    }

    void connectedReport_data()
    {
        QTest::addColumn<QStringList>("stack"); // pushed over "/": names, "dialog" for a dialog
        QTest::addColumn<bool>("withCurrent");
        QTest::addColumn<bool>("pushes");

        QTest::newRow("home on top") << QStringList{} << true << true;
        QTest::newRow("dialog on top") << QStringList{"dialog"} << true << true;
        QTest::newRow("detail on top") << QStringList{"/profile_detail"} << true << false;
        // Only the topmost route counts: a detail page lying under a dialog does not stop another
        // one from being pushed.
        QTest::newRow("dialog over detail") << QStringList{"/profile_detail", "dialog"} << true << true;
        QTest::newRow("settings on top") << QStringList{"/settings"} << true << true;
        // The screen is pushed here too, but without a profile id as its argument.
        QTest::newRow("no current profile") << QStringList{} << false << true;
    }

    void connectedReport()
    {
        QFETCH(QStringList, stack);
        QFETCH(bool, withCurrent);
        QFETCH(bool, pushes);

        const ProfilePtr a = addProfiles(1).front();
        if (withCurrent) {
            await(state().connectProfile(a));
            // The switch is on as soon as the connect was asked for; the tunnel counts as up only
            // when the engine has reported it.
            QVERIFY(!state().tunnelUp(*a));
        }
        for (const QString &name : stack) {
            if (name == QLatin1String("dialog"))
                m_navigator->pushDialog();
            else
                m_navigator->pushNamed(name, a->id);
        }
        const int depth = m_navigator->depth();
        QSignalSpy notified(&state(), &AppState::changed);

        // A locked state would hold the push back, which connectedReportWhileLocked() covers.
        state().setLocked(false);
        report(statusReport(true));

        // Such a report is not told through "changed"; connectionStateChanged is the signal that
        // carries it.
        QCOMPARE(notified.size(), 0);
        QCOMPARE(a->connected, withCurrent);
        QCOMPARE(state().tunnelUp(*a), withCurrent);
        QCOMPARE(state().connectionPending(*a), false);
        QCOMPARE(m_navigator->depth(), depth + (pushes ? 1 : 0));
        if (pushes) {
            QCOMPARE(m_navigator->topName(), QStringLiteral("/profile_detail"));
            QCOMPARE(m_navigator->top().kind, RouteKind::page);
            // An invalid argument stands for a detail page opened with no current profile.
            QCOMPARE(m_navigator->top().argument, withCurrent ? QVariant(a->id) : QVariant());
        }
    }

    // The engine tells every change of a running tunnel ("state"): the first coming up leads to
    // the detail screen, a reconnect and its end do not bring it back once the user has left.
    void stateNotices()
    {
        const ProfilePtr a = addProfiles(1).front();
        await(state().connectProfile(a));
        state().setLocked(false);
        QSignalSpy changes(&state(), &AppState::connectionStateChanged);
        report({{"connected", true}, {"state", "connected"}});
        QCOMPARE(m_navigator->topName(), QStringLiteral("/profile_detail"));
        QCOMPARE(state().engineState(*a), QStringLiteral("connected"));
        // Plays the user leaving the detail screen. The depth taken next is what the later reports
        // must leave alone.
        QVERIFY(m_navigator->pop());
        const int depth = m_navigator->depth();
        for (const char *engineState : {"reconnecting", "connected"}) {
            const qsizetype before = changes.size();
            report({{"connected", true}, {"state", engineState}});
            QCOMPARE(state().engineState(*a), QString::fromLatin1(engineState));
            QCOMPARE(changes.size(), before + 1);
            QCOMPARE(m_navigator->depth(), depth);
            QVERIFY(a->connected && state().tunnelUp(*a));
        }
        report({{"connected", true}, {"state", "connected"}}); // no change, nothing told
        // Three in all: the first coming up, the reconnect, and up again. The repeated "connected"
        // adds none.
        QCOMPARE(changes.size(), 3);
        // "state" has to be text. The number 1 is refused with an Error, and the state known
        // before stays.
        QVERIFY_THROWS_EXCEPTION(Error, state().handleStatusChanged({{"connected", true}, {"state", 1}}));
        QCOMPARE(state().engineState(*a), QStringLiteral("connected"));
    }

    // While locked, a "connected" true report marks the tunnel up but holds the detail screen:
    // the unlock pushes it, once the lock's steps are done, if that tunnel is still up then.
    void connectedReportWhileLocked_data()
    {
        QTest::addColumn<QStringList>("stack");   // pushed over "/" before the report
        QTest::addColumn<bool>("withCurrent");
        QTest::addColumn<QString>("meanwhile");   // what happens between report and unlock
        QTest::addColumn<bool>("pushedAfterUnlock");

        QTest::newRow("home on top") << QStringList{} << true << "" << true;
        QTest::newRow("dialog on top") << QStringList{"dialog"} << true << "" << true;
        // The tunnel's detail page is already on top at the unlock, so nothing more is pushed.
        QTest::newRow("detail on top") << QStringList{"/profile_detail"} << true << "" << false;
        // Differs from the unlocked case, where a page without a profile is pushed: with no
        // current profile there is no tunnel to hold a screen for.
        QTest::newRow("no current profile") << QStringList{} << false << "" << false;
        QTest::newRow("tunnel went down") << QStringList{} << true << "down" << false;
        QTest::newRow("switched off") << QStringList{} << true << "off" << false;
        // The unlock has its push waiting when the lock comes back, so nothing may appear over the
        // lock. The push is kept for the next unlock, which the end of the test checks.
        QTest::newRow("locked again at once") << QStringList{} << true << "relock" << false;
    }

    void connectedReportWhileLocked()
    {
        QFETCH(QStringList, stack);
        QFETCH(bool, withCurrent);
        QFETCH(QString, meanwhile);
        QFETCH(bool, pushedAfterUnlock);

        const ProfilePtr a = addProfiles(1).front();
        if (withCurrent)
            await(state().connectProfile(a));
        for (const QString &name : stack) {
            if (name == QLatin1String("dialog"))
                m_navigator->pushDialog();
            else
                m_navigator->pushNamed(name, a->id);
        }
        const int depth = m_navigator->depth();
        QVERIFY(state().locked());
        report(statusReport(true));
        QCOMPARE(a->connected, withCurrent);
        QCOMPARE(state().tunnelUp(*a), withCurrent);
        // Runs what the report may have queued, so the depth compared next also rules out a late
        // push.
        QCoreApplication::processEvents();
        QCOMPARE(m_navigator->depth(), depth);

        if (meanwhile == QLatin1String("down"))
            report(statusReport(false));
        else if (meanwhile == QLatin1String("off"))
            await(state().disconnectProfile(a));
        state().setLocked(false);
        if (meanwhile == QLatin1String("relock"))
            state().setLocked(true);
        QCOMPARE(m_navigator->depth(), depth); // not within the unlock's own steps
        // Gives the push its turn in the event loop. For the rows that expect none, this is the
        // time in which a wrong one would show.
        QTest::qWait(20);
        QCOMPARE(m_navigator->depth(), depth + (pushedAfterUnlock ? 1 : 0));
        if (pushedAfterUnlock) {
            QCOMPARE(m_navigator->topName(), QStringLiteral("/profile_detail"));
            QCOMPARE(m_navigator->top().argument, QVariant(a->id));
        }
        if (meanwhile == QLatin1String("relock")) {
            // Still held: the next unlock pushes it.
            state().setLocked(false);
            QTRY_COMPARE(m_navigator->depth(), depth + 1);
            QCOMPARE(m_navigator->topName(), QStringLiteral("/profile_detail"));
        }
        // Released once: a later lock and unlock push nothing more.
        const int after = m_navigator->depth();
        state().setLocked(true);
        state().setLocked(false);
        QTest::qWait(20);
        QCOMPARE(m_navigator->depth(), after);
    }

    // Wrong passcode entries: the first few are free, then each earns a growing wait during
    // which entries are refused uncompared; the count and the wait's end are stored, so a
    // restart keeps them, bounded by the full delay (a clock set back); a correct entry clears
    // them. The passcode is 2580.
    void passcodeDelay_data()
    {
        QTest::addColumn<int>("storedFailures");   // -1: nothing stored
        QTest::addColumn<qint64>("storedRetryIn"); // the stored end, ms from now (0: none)
        QTest::addColumn<QStringList>("entries");  // typed after the start
        QTest::addColumn<QStringList>("verdicts");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("waitSeconds");      // the wait afterwards, 0: none

        const QString wrong = QStringLiteral("1111");
        const QString right = QStringLiteral("2580");
        const QStringList fiveWrong(5, wrong);
        const QStringList fiveRejected(5, QStringLiteral("rejected"));
        // Four wrong entries leave a count of 4 and no wait, so a fifth would still be compared.
        QTest::newRow("four wrong ones are free") << -1 << qint64(0) << QStringList(4, wrong)
                                                  << QStringList(4, "rejected") << 4 << 0;
        QTest::newRow("the fifth earns 30 s") << -1 << qint64(0) << fiveWrong << fiveRejected << 5 << 30;
        // The two entries made during the wait are refused and not counted: the count stays 5 and
        // the wait 30 s, and even the right passcode does not get through.
        QTest::newRow("entries wait, the right one too")
            << -1 << qint64(0) << fiveWrong + QStringList{right, wrong}
            << fiveRejected + QStringList{"refused", "refused"} << 5 << 30;
        QTest::newRow("a wait survives a restart") << 5 << qint64(20000) << QStringList{right}
                                                   << QStringList{"refused"} << 5 << 20;
        // The stored end lies 24 hours ahead, but five failures earn 30 s, so no more than 30 s is
        // waited.
        QTest::newRow("a clock set back waits the full delay, no more")
            << 5 << qint64(24LL * 3600 * 1000) << QStringList{right} << QStringList{"refused"} << 5 << 30;
        // The stored end is one second past, so the entry is compared. The delay doubles from the
        // fifth failure on: 5 gives 30 s, 6 gives 60 s.
        QTest::newRow("after the wait the next wrong one doubles it")
            << 5 << qint64(-1000) << QStringList{wrong} << QStringList{"rejected"} << 6 << 60;
        // Doubling from 30 s would make 30 * 2^16 s at 21 failures, about 23 days; the cap keeps
        // it at 3600 s.
        QTest::newRow("the wait is capped at an hour")
            << 20 << qint64(-1000) << QStringList{wrong} << QStringList{"rejected"} << 21 << 3600;
        QTest::newRow("a stored count goes on") << 3 << qint64(0) << QStringList{wrong, wrong}
                                                << QStringList{"rejected", "rejected"} << 5 << 30;
        QTest::newRow("a right entry after the wait clears the count")
            << 7 << qint64(-1000) << QStringList{right} << QStringList{"accepted"} << 0 << 0;
        // The passcode has to match whole: one digit more, one less and an empty entry each count
        // as a failure, which makes 3.
        QTest::newRow("a longer or shorter entry is wrong") << -1 << qint64(0) << QStringList{"25800", "258", ""}
                                                            << QStringList(3, "rejected") << 3 << 0;
    }

    void passcodeDelay()
    {
        QFETCH(int, storedFailures);
        QFETCH(qint64, storedRetryIn);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, verdicts);
        QFETCH(int, failures);
        QFETCH(int, waitSeconds);

        await(state().setPasscode(QStringLiteral("2580")));
        const auto now = [] { return QDateTime::currentMSecsSinceEpoch(); };
        if (storedFailures >= 0) {
            // The row gives the end relative to now, and the store wants a point in time. 0 stays
            // 0, so that "no wait" does not turn into a wait ending now.
            await(m_service->writePasscodeAttempts(
                {storedFailures, storedRetryIn != 0 ? now() + storedRetryIn : 0}));
        }
        // The passcode and the record were written under the running state; the restart makes the
        // new one take the record from the store.
        restart();
        const auto verdictName = [](PasscodeVerdict v) {
            return v == PasscodeVerdict::accepted ? QStringLiteral("accepted")
                 : v == PasscodeVerdict::rejected ? QStringLiteral("rejected")
                                                  : QStringLiteral("refused");
        };
        QStringList got;
        for (const QString &entry : entries)
            got << verdictName(state().checkPasscode(entry));
        QCOMPARE(got, verdicts);

        // What the lock shows now, and after a restart with the same store.
        for (int start = 0; start < 2; ++start) {
            // Refers into the present state, which restart() destroys at the end of each pass, so
            // it has to be fetched anew every time.
            const PasscodeAttempts &attempts = state().passcodeAttempts();
            QCOMPARE(attempts.failures(), failures);
            QCOMPARE(attempts.waiting(), waitSeconds > 0);
            // Allows three seconds for the time the test itself has taken: a wait of 30 may show
            // as 27 to 30.
            QVERIFY2(attempts.secondsLeft() <= waitSeconds && attempts.secondsLeft() >= waitSeconds - 3,
                     qPrintable(QString::number(attempts.secondsLeft())));
            // Tried only during a wait, where the right passcode is refused and changes nothing.
            // Without a wait it would be accepted and clear the count that the second pass still
            // compares.
            if (waitSeconds > 0)
                QCOMPARE(verdictName(state().checkPasscode(QStringLiteral("2580"))), QStringLiteral("refused"));
            const std::optional<PasscodeAttemptRecord> stored = await(m_service->readPasscodeAttempts());
            // A right entry does not remove the record: the row that ends in "accepted" still
            // finds one, with 0 failures.
            QCOMPARE(stored.has_value(), storedFailures >= 0 || !entries.isEmpty());
            if (stored) {
                QCOMPARE(stored->failures, failures);
                // Only an entry rejected last has just set the end anew, so only then does it lie
                // the full wait from now. After a refusal the stored end is still the earlier one.
                if (verdicts.value(verdicts.size() - 1) == QLatin1String("rejected") && waitSeconds > 0)
                    QVERIFY(qAbs(stored->retryAtMs - (now() + waitSeconds * 1000LL)) < 3000);
            }
            restart();
        }
        QCOMPARE(PasscodeAttempts::delayAfter(4), 0);
        // 30 s for the fifth failure, doubled twice, gives 120 s for the seventh.
        QCOMPARE(PasscodeAttempts::delayAfter(7), 120 * 1000);
        // The largest count has to give the cap as well, where doubling step by step would have
        // overflowed long before.
        QCOMPARE(PasscodeAttempts::delayAfter(std::numeric_limits<int>::max()), PasscodeAttempts::longestDelayMs);
    }

    // Without a navigator the report still marks the current profile's tunnel up, and
    // nothing else happens.
    void connectedReportWithoutNavigator()
    {
        const ProfilePtr a = addProfiles(1).front();
        await(state().connectProfile(a));
        m_navigator.reset();
        QVERIFY(!state().routeObserver().navigator());
        QSignalSpy notified(&state(), &AppState::changed);
        QSignalSpy connection(&state(), &AppState::connectionStateChanged);
        report(statusReport(true));
        QVERIFY(a->connected);
        QVERIFY(state().tunnelUp(*a));
        QCOMPARE(connection.size(), 1);
        QCOMPARE(notified.size(), 0);
        QCOMPARE(state().currentProfile().value(), a);
    }

    void disconnectedReport_data()
    {
        QTest::addColumn<QVariant>("msg"); // invalid: no "msg" member
        QTest::newRow("with message") << QVariant(QStringLiteral("gateway closed the session"));
        QTest::newRow("without message") << QVariant();
        // A message that is there but empty is kept as an empty text, which differs from having no
        // message at all.
        QTest::newRow("empty message") << QVariant(QString(""));
    }

    void disconnectedReport()
    {
        QFETCH(QVariant, msg);
        const ProfilePtr a = addProfiles(1).front();
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        // Must be gone afterwards in every row: a report without a message clears it and does not
        // leave it standing.
        a->lastErr = QStringLiteral("earlier error");
        QSignalSpy ended(m_service.get(), &VpnService::connectionEnded);

        QSignalSpy notified(&state(), &AppState::changed);
        QSignalSpy holderChanged(&state().currentProfile(), &ProfileHolder::changed);
        ProfilePtr currentWhenNotified;
        // Takes down who was current at the moment of the signal; by the time report() returns,
        // the holder has been cleared.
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
        // The lambda writes to a local variable, while its receiver, the test object, lives on
        // after this function.
        disconnect(&state(), &AppState::changed, this, nullptr);

        // The report came from the native side while the worker still ran: its connection is
        // ended, and the report's message stays.
        QVERIFY(ended.wait(5000));
        QCOMPARE(engineCalls(), (QStringList{"vpnConnect", "vpnDisconnect"}));
        QCOMPARE(testengine::blockedCount(), 0);
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, msg.isValid() ? OptText(msg.toString()) : OptText());
    }

    void badReport_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::newRow("no connected") << QVariantMap{{"msg", "x"}};
        // QVariant would turn this text, and the 1 in the next row, into true without complaint.
        // Both have to be refused, so the type itself is what is checked.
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
        // init() made a service without the channel. Everything is taken down from the top, since
        // the state refers to the service, and is then built again with it.
        m_navigator.reset();
        m_state.reset();
        m_service.reset();
        makeService(true);
        QVERIFY(m_service->channelInstalled());
        restart();
        const ProfilePtr a = addProfiles(1).front();
        await(state().connectProfile(a));
        QSignalSpy notified(&state(), &AppState::changed);

        // A connection of its own, so that the calls travel over the bus as they would from
        // another process.
        QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("native-side"));
        const auto call = [&](const QVariantMap &map) {
            QDBusMessage message = QDBusMessage::createMethodCall(
                QStringLiteral("com.brannox.demo"), QStringLiteral("/com/brannox/demo/vpn"),
                QStringLiteral("com.brannox.demo.vpn"), QStringLiteral("statusChanged"));
            message << map;
            // Called without blocking, because the service that has to answer lives in this same
            // thread: a blocking call would stop the event loop its answer needs. On a timeout the
            // empty message has neither the error nor the reply type, so the comparisons below
            // fail.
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
        QVERIFY(notified.size() >= 1);
        QDBusConnection::disconnectFromBus(QStringLiteral("native-side"));
    }

    void connectWhileAnotherIsConnected()
    {
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0], b = profiles[1];
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        // Both profiles get an old error first, so the checks show that the switch clears it on
        // the one left as well as on the one joined.
        a->lastErr = QStringLiteral("stale");
        b->lastErr = QStringLiteral("old");
        // Cuts off the calls made for A's own connect, so that the comparison below sees only
        // those of the switch.
        const int callsBefore = int(engineCalls().size());
        QSignalSpy notified(&state(), &AppState::changed);

        QFuture<void> done = state().connectProfile(b);
        // Both switches move at once; the engine follows.
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText());
        QVERIFY(b->connected);
        QCOMPARE(b->lastErr, OptText());
        QVERIFY(state().connectionPending(*a));
        QVERIFY(state().connectionPending(*b));
        QCOMPARE(notified.size(), 1);
        await(done);
        QVERIFY(testengine::waitBlocked(1));

        // A's connection is over, its closing message handled, before B's starts.
        QCOMPARE(engineCalls().mid(callsBefore), (QStringList{"vpnDisconnect", "vpnConnect"}));
        QCOMPARE(closing.size(), 1);
        QVERIFY(testengine::requests().last().contains("b.example.com"));
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText());
        QVERIFY(b->connected);
        QVERIFY(!state().connectionPending(*a));
        QVERIFY(!state().connectionPending(*b));
        QCOMPARE(state().currentProfile().value(), b);
        // The ask, A's closing message, A's end, B's start.
        QCOMPARE(notified.size(), 4);
        // Written once A had stopped.
        const ProfileList saved = stored();
        QCOMPARE(saved.size(), std::size_t(2));
        QVERIFY(!saved[0]->connected);
        QCOMPARE(saved[0]->lastErr, OptText());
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
        // The ask and the start. The two further notifications of a switch belong to the ending of
        // the other connection, and there is none here.
        QCOMPARE(notified.size(), 2);
        const ProfileList saved = stored();
        QCOMPARE(saved[1]->lastErr, OptText()); // cleared and written before the start
    }

    // A type the engine cannot connect stays off and says why; a running connection of
    // another profile is left alone.
    void connectNonOpenconnect()
    {
        const ProfilePtr a = addProfiles(1).front();
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        const ProfilePtr w = makeProfile(QStringLiteral("W"), QStringLiteral("w.example.com"), ProfileType::wireguard);
        await(state().addProfile(w));
        QSignalSpy notified(&state(), &AppState::changed);
        await(state().connectProfile(w));
        QVERIFY(!w->connected);
        // The refusal is told through the profile's error and not through the future, so the await
        // above does not throw.
        QCOMPARE(w->lastErr, OptText(QStringLiteral("wireguard profiles cannot be connected yet.")));
        QCOMPARE(notified.size(), 1);
        QVERIFY(a->connected);
        QCOMPARE(state().currentProfile().value(), a);
        QCOMPARE(engineCalls(), QStringList{"vpnConnect"});
    }

    void addProfileEquality()
    {
        QSignalSpy notified(&state(), &AppState::changed);
        const ProfilePtr p = makeProfile(QStringLiteral("P"), QStringLiteral("p.example.com"));
        await(state().addProfile(p));
        await(state().addProfile(p));
        QCOMPARE(state().profiles().size(), std::size_t(1));
        QCOMPARE(notified.size(), 1);

        // Same id and same host make an equal profile even under another name, so nothing is
        // added, notified or renamed.
        auto sameIdSameHost = makeProfile(QStringLiteral("Other name"), QStringLiteral("p.example.com"));
        sameIdSameHost->id = p->id;
        await(state().addProfile(sameIdSameHost));
        QCOMPARE(state().profiles().size(), std::size_t(1));
        QCOMPARE(notified.size(), 1);

        // With another host the profile is no longer equal, and the list takes it although it
        // already holds the same id.
        auto sameIdOtherHost = makeProfile(QStringLiteral("P"), QStringLiteral("q.example.com"));
        sameIdOtherHost->id = p->id;
        await(state().addProfile(sameIdOtherHost));
        QCOMPARE(state().profiles().size(), std::size_t(2));
        QCOMPARE(state().profiles().back(), sameIdOtherHost);
        QCOMPARE(notified.size(), 2);
        QCOMPARE(stored().size(), std::size_t(2));
    }

    // The row goes at once and its tunnel with it; nothing is left running without a switch.
    void removeConnectedProfile()
    {
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0];
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        QSignalSpy notified(&state(), &AppState::changed);
        QSignalSpy ended(m_service.get(), &VpnService::connectionEnded);

        // An equal copy finds the listed object.
        auto copy = std::make_shared<Profile>(*a);
        await(state().removeProfile(copy));
        QCOMPARE(state().profiles().size(), std::size_t(1));
        QCOMPARE(state().profiles().front(), profiles[1]);
        QCOMPARE(notified.size(), 1);
        // Off as soon as the row has gone, while the engine may still be ending the tunnel; the
        // wait below covers that part.
        QVERIFY(!a->connected);

        QVERIFY(ended.wait(5000));
        QCOMPARE(engineCalls(), (QStringList{"vpnConnect", "vpnDisconnect"}));
        QCOMPARE(testengine::blockedCount(), 0);
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText());
        QVERIFY(!state().currentProfile().value());
        QCOMPARE(stored().size(), std::size_t(1));

        // The next connect is the only engine connection.
        await(state().connectProfile(profiles[1]));
        QVERIFY(testengine::waitBlocked(1));
        QCOMPARE(testengine::blockedCount(), 1);
    }

    void themeMode()
    {
        QSignalSpy notified(&state(), &AppState::changed);
        // Comes after any write still under way, so the bytes taken next are settled.
        await(m_service->readThemeMode());
        const QByteArray before = storeBytes();
        // The mode already in effect: nobody is notified and nothing is written.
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
        // Scheme 1 asks for dark and 2 for light. The portal has to be on the bus before
        // DesktopAppearance is made, which asks for the value when it starts.
        FakePortal portal(1);
        QVERIFY(portal.start());
        DesktopAppearance appearance;
        QSignalSpy settled(&appearance, &DesktopAppearance::settled);
        // The first answer comes over the bus, so until it has arrived the theme could not tell
        // the desktop's wish.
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
        // Waits until the change has arrived. Otherwise the next check would pass merely because
        // nothing had come in yet, and not because dark is forced.
        QTRY_VERIFY(!appearance.prefersDark());
        QVERIFY(theme.dark());
        await(state().setThemeMode(ThemeMode::system));
        // The scheme 2 taken in while dark was forced applies as soon as the mode is back to
        // system, with no new signal needed.
        QVERIFY(!theme.dark());
        portal.change(1);
        QTRY_VERIFY(theme.dark());
    }

    // Switching from A to B while A's engine is slow to end: B waits for A's end and A's
    // closing message never touches B.
    void switchWaitsForTheOldConnectionToEnd()
    {
        // A disconnect now leaves the connection running, so the test itself decides when A ends.
        testengine::setDisconnectEndsConnects(false);
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0], b = profiles[1];
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        QFuture<void> done = state().connectProfile(b);
        QTRY_VERIFY(engineCalls().contains(QStringLiteral("vpnDisconnect")));
        QCOMPARE(testengine::requests().size(), 1); // B waits
        // B's switch is on already, but the holder follows the connection and not the switch, so A
        // stays current until it has ended.
        QCOMPARE(state().currentProfile().value(), a);

        // Has to come within the 300 ms set in makeService(); after that the switch gives up, as
        // connectionThatWillNotEnd() shows.
        QCOMPARE(testengine::finishOldest("A's session ended"), 1);
        await(done);
        QVERIFY(waitClosingMessage(closing, 1));
        QVERIFY(testengine::waitBlocked(1));
        QCOMPARE(testengine::requests().size(), 2);
        QVERIFY(b->connected);
        QCOMPARE(b->lastErr, OptText());
        QCOMPARE(state().currentProfile().value(), b);
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText()); // the user ended it

        QCOMPARE(testengine::finishOldest("B's session ended"), 1);
        QVERIFY(waitClosingMessage(closing, 2));
        QVERIFY(!b->connected);
        // Nobody asked for this end, so the engine's message is kept as the error, unlike A's
        // above.
        QCOMPARE(b->lastErr, OptText(QStringLiteral("B's session ended")));
        QVERIFY(!state().currentProfile().value());
    }

    // The switch moves at once; the profile stays current until its connection has ended.
    void userDisconnectThenClosingMessage()
    {
        testengine::setDisconnectEndsConnects(false);
        const ProfilePtr a = addProfiles(1).front();
        QSignalSpy closing(m_service.get(), &VpnService::closingMessageArrived);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        QSignalSpy notified(&state(), &AppState::changed);

        // The future stays open until the engine has let go, so what is checked before
        // finishOldest is the time in between.
        QFuture<void> done = state().disconnectProfile(a);
        QVERIFY(!a->connected);
        QVERIFY(state().connectionPending(*a));
        QCOMPARE(state().currentProfile().value(), a);
        QCOMPARE(notified.size(), 1);

        testengine::finishOldest("disconnected by user");
        await(done);
        QVERIFY(waitClosingMessage(closing, 1));
        QVERIFY(!state().currentProfile().value());
        QVERIFY(!state().connectionPending(*a));
        QCOMPARE(a->lastErr, OptText()); // the user's own disconnect leaves no error
        QVERIFY(!stored().front()->connected);
    }

    // An engine that does not end the running connection: the disconnect fails, the switch
    // shows the connection that is still there, and nothing starts beside it.
    void connectionThatWillNotEnd()
    {
        testengine::setDisconnectEndsConnects(false);
        const auto profiles = addProfiles(2);
        const ProfilePtr a = profiles[0], b = profiles[1];
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));

        // Fails once the 300 ms bound is over. The switch, which went off with the call, then
        // returns to on because the tunnel is still there.
        QVERIFY_THROWS_EXCEPTION(Error, await(state().disconnectProfile(a)));
        QVERIFY(a->connected);
        QVERIFY(!state().connectionPending(*a));

        // B cannot start while A is running, so its switch goes back off and the reason is put on
        // B and not on A.
        QVERIFY_THROWS_EXCEPTION(Error, await(state().connectProfile(b)));
        QVERIFY(a->connected);
        QVERIFY(!b->connected);
        QVERIFY(b->lastErr && b->lastErr->contains(QLatin1String("could not be ended")));
        // Still only A's request: B never got as far as the engine.
        QCOMPARE(testengine::requests().size(), 1);
        QCOMPARE(testengine::blockedCount(), 1);
        QCOMPARE(state().currentProfile().value(), a);
    }

    // A connection whose end cannot be read still ends: the switch goes off with a plain message.
    void unreadableEnd_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("null") << QByteArray();
        // The byte FF does not occur in any UTF-8 text, so this message cannot be decoded.
        QTest::newRow("malformed") << QByteArray("bye \xFF");
    }
    void unreadableEnd()
    {
        QFETCH(QByteArray, bytes);
        const ProfilePtr a = addProfiles(1).front();
        QSignalSpy ended(m_service.get(), &VpnService::connectionEnded);
        await(state().connectProfile(a));
        QVERIFY(testengine::waitBlocked(1));
        testengine::finishOldest(bytes);
        QVERIFY(ended.wait(5000));
        QVERIFY(!a->connected);
        QCOMPARE(a->lastErr, OptText(QString::fromLatin1(unreadableClosingMessage)));
        QVERIFY(!state().currentProfile().value());
    }

    // Connection changes in random order against the test engine; the invariants hold after
    // every event. QTEST_SEED=<n> replays one seed's choices (thread timing may still differ).
    void randomConnectionChanges()
    {
        const quint32 firstSeed = qEnvironmentVariableIsSet("QTEST_SEED")
                                      ? quint32(qEnvironmentVariableIntValue("QTEST_SEED"))
                                      : QRandomGenerator::system()->generate();
        const int rounds = qEnvironmentVariableIsSet("QTEST_SEED") ? 1 : 12;
        for (int round = 0; round < rounds; ++round) {
            // Each round has a seed of its own, the first one plus the round's number, so the seed
            // named in a failure belongs to that single round.
            const quint32 seed = firstSeed + quint32(round);
            // QtTest has already run init() for the first round; each later one needs it after the
            // cleanup() that ended the round before.
            if (round > 0)
                init();
            const QString failure = runRandomRound(seed);
            // Leaves before the cleanup() below, which QtTest then runs itself at the end of the
            // test.
            if (!failure.isEmpty())
                QFAIL(qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(failure)));
            cleanup();
        }
    }

    void updateAndLookUp()
    {
        const ProfilePtr a = addProfiles(1).front();
        a->connected = true;
        a->lastErr = QStringLiteral("kept");
        const QByteArray before = storeBytes();
        QSignalSpy notified(&state(), &AppState::changed);

        auto edited = makeProfile(QStringLiteral("Renamed"), QStringLiteral("new.example.com"));
        // The id makes this an edit of A: updateProfile() looks for the listed profile by id, and
        // name and host may both differ.
        edited->id = a->id;
        await(state().updateProfile(edited));
        // The edit is copied into the listed object, so pointers held elsewhere see it. The switch
        // and the last error describe the connection and are not taken from the edited copy.
        QCOMPARE(a->name, QStringLiteral("Renamed"));
        QCOMPARE(a->firstHost(), OptText(QStringLiteral("new.example.com")));
        QVERIFY(a->connected);
        QCOMPARE(a->lastErr, OptText(QStringLiteral("kept")));
        QCOMPARE(notified.size(), 1);
        QCOMPARE(state().profileById(a->id), a);

        auto unknown = makeProfile(QStringLiteral("X"), QStringLiteral("x.example.com"));
        // An id that is not in the list is an error and not an addition, and it notifies nobody.
        QVERIFY_THROWS_EXCEPTION(Error, await(state().updateProfile(unknown)));
        QVERIFY_THROWS_EXCEPTION(Error, state().profileById(unknown->id));
        QCOMPARE(notified.size(), 1);
        await(m_service->readProfiles());
        QCOMPARE(storeBytes(), before); // edits reach the store only with saveProfiles

        await(state().saveProfiles());
        // Saving notifies as well, which makes two with the update.
        QCOMPARE(notified.size(), 2);
        QCOMPARE(stored().front()->name, QStringLiteral("Renamed"));
    }

    void statusAndPasscode()
    {
        const ProfilePtr a = addProfiles(1).front();
        // A profile that is not connected gets an empty object without the engine being asked.
        QCOMPARE(await(state().profileStatus(a)), QStringLiteral("{}"));
        QVERIFY(!engineCalls().contains(QStringLiteral("vpnStatus")));
        await(state().connectProfile(a));
        testengine::setStatus("{\"rx\":1}");
        QCOMPARE(await(state().profileStatus(a)), QStringLiteral("{\"rx\":1}"));

        QSignalSpy notified(&state(), &AppState::changed);
        QFuture<void> write = state().setPasscode(QStringLiteral("4321"));
        // The other way round from the theme, which is in effect before its write: a passcode
        // counts only once it is stored, so a failed write cannot leave one that the next start
        // does not know.
        QCOMPARE(notified.size(), 0); // only after the write
        QCOMPARE(state().passcode(), QString());
        await(write);
        QCOMPARE(notified.size(), 1);
        QCOMPARE(state().passcode(), QStringLiteral("4321"));
        QCOMPARE(await(m_service->readPasscode()), std::optional<QString>(QStringLiteral("4321")));

        state().setLocked(false);
        QVERIFY(!state().locked());
        // Unlocking sends no "changed"; the one counted here came from the passcode.
        QCOMPARE(notified.size(), 1);
    }

    void currentProfileHolderKeepsEqualObject()
    {
        ProfileHolder holder;
        QSignalSpy changed(&holder, &ProfileHolder::changed);
        // The holder starts out empty, so setting null is no change and gives no signal.
        holder.set(nullptr);
        QCOMPARE(changed.size(), 0);
        const ProfilePtr p = makeProfile(QStringLiteral("P"), QStringLiteral("p.example.com"));
        holder.set(p);
        QCOMPARE(changed.size(), 1);
        auto equal = makeProfile(QStringLiteral("Other"), QStringLiteral("p.example.com"));
        equal->id = p->id;
        // An equal profile does not replace the one held, even though it is another object with
        // another name, so code comparing pointers goes on seeing the same one.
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
        // Registering does not build at once; the first build comes from the event loop.
        QCOMPARE(builds, 0);
        QTRY_COMPARE(builds, 1); // the screen's first build

        (void)state().addProfile(makeProfile(QStringLiteral("A"), QStringLiteral("a.example.com")));
        (void)state().addProfile(makeProfile(QStringLiteral("B"), QStringLiteral("b.example.com")));
        (void)state().addProfile(makeProfile(QStringLiteral("C"), QStringLiteral("c.example.com")));
        // Three notifications, yet no build within the calls themselves: they are gathered until
        // the event loop runs.
        QCOMPARE(builds, 1);
        QTRY_COMPARE(builds, 2);
        // Leaves time for a second or third build to show, which the count of 2 then rules out.
        QTest::qWait(20);
        QCOMPARE(builds, 2);

        screen.reset();
        (void)state().addProfile(makeProfile(QStringLiteral("D"), QStringLiteral("d.example.com")));
        QTest::qWait(20);
        QCOMPARE(builds, 2);
    }
};

// Runs on a QCoreApplication, so the tests need no display. The moc file is included below because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAppState)
#include "tst_appstate.moc"

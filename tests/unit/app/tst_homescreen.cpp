// The home screen's core: the rows model, the switch flow, the one-time-password prompt, the
// last-error queue, the status sheet's text form and the new profile dialog's name and profile.
#include "app/appstate.h"
#include "app/connectionstate.h"
#include "app/navigator.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "homecontroller.h"
#include "newprofiledraft.h"
#include "profilelistmodel.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "statustext.h"
#include "support/appfixture.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaway;
using testsupport::await;

// Most tests act through HomeController as the screen would, by row number, and check three
// places: the controller's signals, the data of ProfileListModel and the calls that reach the test
// engine. AppState sits between them: the controller changes it, the model follows it, and it
// starts the engine's work from the event loop. A switch therefore shows in the model at once,
// while its effect on the engine has to be waited for.
class TestHomeScreen : public QObject
{
    Q_OBJECT

    testsupport::AppFixture m_app;
    // These are references to the fixture's pointers, not to the objects, so they follow whatever
    // object the fixture holds at the time. They are initialised from m_app and so must be
    // declared after it.
    std::unique_ptr<VpnService> &m_service = m_app.service;
    std::unique_ptr<AppState> &m_state = m_app.state;
    std::unique_ptr<Navigator> &m_navigator = m_app.navigator;
    std::unique_ptr<ProfileListModel> m_model;
    std::unique_ptr<HomeController> m_controller;

    // The edit runs before the profile is handed over, so what it sets is already there when the
    // profile is first stored. "A" gets the host a.example.com.
    ProfilePtr add(const QString &name, const std::function<void(Profile &)> &edit = {})
    {
        auto p = std::make_shared<Profile>(Profile::create(name, name.toLower() + QStringLiteral(".example.com")));
        if (edit)
            edit(*p);
        await(m_state->addProfile(p));
        return p;
    }

    // Whether a vpnConnect is running within `ms` (the event loop runs meanwhile: the
    // AppState starts connections from it).
    static bool engineConnects(int ms = 5000)
    {
        // Returns as soon as one connect is blocked in the engine. A test that expects none has to
        // sit out the whole time, which is why such tests pass 200 instead of the default.
        return QTest::qWaitFor([] { return testengine::blockedCount() >= 1; }, ms);
    }

    QStringList engineCalls() const
    {
        // Removes each initLogger entry, so that what is left are the calls made for connections
        // and their status.
        QStringList calls = testengine::calls();
        calls.removeAll(QStringLiteral("initLogger"));
        return calls;
    }

private slots:
    void initTestCase() { m_app.setUpOnce(); }

    void init()
    {
        // The fixture goes first: the model and the controller below are given plain pointers to
        // the state it makes.
        m_app.setUp();
        m_model = std::make_unique<ProfileListModel>();
        m_model->setAppState(m_state.get());
        m_controller = std::make_unique<HomeController>();
        m_controller->setModel(m_model.get());
        m_controller->setAppState(m_state.get());
    }

    void cleanup()
    {
        // The reverse of init. The controller holds plain pointers to the model and the state, and
        // the model one to the state, so the users go before what they use.
        m_controller.reset();
        m_model.reset();
        m_app.tearDown();
    }

    // --- the new profile dialog -------------------------------------------------------------

    void nameFromUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("scheme host port path") << "https://vpn.example.com:8443/group" << "vpn.example.com";
        QTest::newRow("scheme host path") << "https://vpn.example.com/group" << "vpn.example.com";
        // Without "//" the whole text is the piece, so the cut at the colon gives the host and not
        // the port.
        QTest::newRow("host port") << "vpn.example.com:443" << "vpn.example.com";
        QTest::newRow("host") << "vpn.example.com" << "vpn.example.com";
        QTest::newRow("scheme only") << "https://" << "";
        // Splitting at "//" gives a, b and c, and the second piece is taken, not everything after
        // the first "//".
        QTest::newRow("second piece of several //") << "a//b//c" << "b";
        // The first colon is inside the address, so the name is "[2001". It is just a suggested
        // name; the profile's host is the URL as entered.
        QTest::newRow("IPv6 cut at its first colon") << "https://[2001:db8::1]:443/" << "[2001";
        QTest::newRow("non-ASCII host kept") << "https://vpn.bücher.example/x" << "vpn.bücher.example";
        // The cut does not look at the @ sign, so the user part stays in the name.
        QTest::newRow("user info") << "https://user@host:1" << "user@host";
        QTest::newRow("spaces kept") << " host " << " host ";
    }
    void nameFromUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(NewProfileDraft::nameFromUrl(url), name);
    }

    void draftFollowsUrlUnlessCustomized()
    {
        NewProfileDraft draft;
        draft.setUrl(QStringLiteral("https://a.example.com:443/x"));
        QCOMPARE(draft.name(), QStringLiteral("a.example.com"));
        // An empty URL has no name to offer, and the one made before must not be wiped by it.
        draft.setUrl(QString()); // clearing the URL leaves the name
        QCOMPARE(draft.name(), QStringLiteral("a.example.com"));
        draft.setCustomize(true);
        QCOMPARE(draft.name(), QStringLiteral("a.example.com")); // ticking changes no text
        draft.setName(QStringLiteral("Mine"));
        // With customize on, a new URL must leave the name the user typed alone.
        draft.setUrl(QStringLiteral("b.example.com"));
        QCOMPARE(draft.name(), QStringLiteral("Mine"));
        draft.setCustomize(false);
        // With customize off again, the next URL overwrites "Mine": the typed name is not kept for
        // later.
        draft.setUrl(QStringLiteral("c.example.com"));
        QCOMPARE(draft.name(), QStringLiteral("c.example.com"));
        draft.clear();
        QCOMPARE(draft.name(), QString());
        QCOMPARE(draft.url(), QString());
        // clear() resets the tick as well; otherwise the next profile's name would not follow its
        // URL.
        QVERIFY(!draft.customize());
    }

    void createdProfileJson()
    {
        const Profile p = NewProfileDraft::buildProfile(QStringLiteral("Home"), QStringLiteral("https://vpn.example.com:8443/g"));
        // A version 4 UUID in lower case: the third group begins with 4 and the fourth with 8, 9,
        // a or b.
        static const QRegularExpression uuid4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY2(uuid4.match(p.id).hasMatch(), qPrintable(p.id));
        Json json = p.toJson();
        // The id is random, so after its form has been checked it is replaced by a fixed text to
        // make the rest comparable.
        json["id"] = "ID";
        // The whole text is compared, so the order of the keys and the nulls count too. The URL
        // goes unchanged, with port and path, to the host of the single remote, while the host
        // under local stays null.
        const char *expected =
            R"({"id":"ID","type":"openconnect","name":"Home","connected":false,"logLevel":null,"logPath":null,)"
            R"("local":{"host":null,"username":null,"password":null,"group":null,"caCert":null,"cert":null,)"
            R"("secretKey":null,"insecureSkipVerify":false,"ciscoCompat":true,"dtls":true,"otp":null,"routes":null},)"
            R"("remotes":[{"host":"https://vpn.example.com:8443/g","username":null,"password":null,"group":null,)"
            R"("caCert":null,"cert":null,"secretKey":null,"insecureSkipVerify":false,"ciscoCompat":true,"dtls":true,)"
            R"("otp":null,"routes":null}],"lastErr":null})";
        QCOMPARE(QString::fromStdString(json.dump()), QString::fromLatin1(expected));
    }

    void submitAddsEvenForEmptyFieldsAndSameUrlTwice()
    {
        NewProfileDraft draft;
        draft.setAppState(m_state.get());
        draft.setUrl(QStringLiteral("https://locked.example.com"));
        draft.submit(); // adding needs no unlock
        // No waiting: submit puts the profile in the state's list before it returns.
        QCOMPARE(m_state->profiles().size(), std::size_t(1));
        m_state->setLocked(false);
        draft.clear();
        // The fields are not checked: a profile with an empty name and an empty host is added like
        // another.
        draft.submit(); // both fields empty
        draft.setUrl(QStringLiteral("https://same.example.com"));
        draft.submit();
        draft.submit();
        // Read back through the service, so this checks what was stored and not just the list in
        // memory: one added while locked, one empty and two with the same URL make 4.
        const ProfileList stored = await(m_service->readProfiles());
        QCOMPARE(int(stored.size()), 4);
        QCOMPARE(stored[0]->firstHost().value(), QStringLiteral("https://locked.example.com"));
        QCOMPARE(stored[1]->name, QString());
        // The host is an empty text and not absent; value() on an absent one would throw.
        QCOMPARE(stored[1]->firstHost().value(), QString());
        QCOMPARE(stored[2]->firstHost().value(), QStringLiteral("https://same.example.com"));
        // Submitting one draft twice must give two profiles. They can be told apart by id alone,
        // as URL and name are the same.
        QVERIFY(stored[2]->id != stored[3]->id);
        QCOMPARE(m_model->rowCount(), 4);
    }

    // --- the status sheet -------------------------------------------------------------------

    void textForm_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("text bare") << R"("up")" << "up";
        QTest::newRow("empty text") << R"("")" << "";
        QTest::newRow("integer") << "1024" << "1024";
        QTest::newRow("negative integer") << "-7" << "-7";
        // This is the largest unsigned 64-bit number. It does not fit a signed one, so reading all
        // integers as signed would change it.
        QTest::newRow("large unsigned") << "18446744073709551615" << "18446744073709551615";
        // A number written as a fraction keeps its ".0", so it can be told from the integer 1.
        QTest::newRow("one point zero") << "1.0" << "1.0";
        QTest::newRow("fraction") << "0.1" << "0.1";
        // The shortest digits that give the same double back are 17 here; printing fewer would
        // turn this into 0.3.
        QTest::newRow("shortest round trip") << "0.30000000000000004" << "0.30000000000000004";
        QTest::newRow("exponent") << "1e21" << "1e+21";
        QTest::newRow("true") << "true" << "true";
        QTest::newRow("false") << "false" << "false";
        QTest::newRow("null") << "null" << "null";
        // Keys and texts lose their quotes and the entries are joined by a comma and a space, so
        // this is for reading and cannot be parsed back.
        QTest::newRow("object in order") << R"({"bytesSent":1024,"bytesReceived":2048})" << "{bytesSent: 1024, bytesReceived: 2048}";
        QTest::newRow("array") << R"([1,"a",null])" << "[1, a, null]";
        QTest::newRow("nested") << R"({"a":[{"b":true},[]],"c":{}})" << "{a: [{b: true}, []], c: {}}";
    }
    void textForm()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(jsonTextForm(Json::parse(json.toStdString())), text);
    }

    void statusEntriesOnlyForObjectsWithEntries_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("rows"); // "title=subtitle"
        QTest::newRow("not connected") << "{}" << QStringList();
        // The rows keep the order of the document, z before a. A value that is itself an object
        // becomes one row in its text form, not rows of its own.
        QTest::newRow("document order") << R"({"z":1,"a":"x","Stat":{"bytesSent":1}})"
                                        << QStringList{"z=1", "a=x", "Stat={bytesSent: 1}"};
        // Valid JSON that is not an object, text that cannot be parsed and empty text all give no
        // rows, and no exception leaves statusEntries.
        QTest::newRow("array") << "[1,2]" << QStringList();
        QTest::newRow("bare value") << "42" << QStringList();
        QTest::newRow("invalid") << "{oops" << QStringList();
        QTest::newRow("empty text") << "" << QStringList();
    }
    void statusEntriesOnlyForObjectsWithEntries()
    {
        QFETCH(QString, status);
        QFETCH(QStringList, rows);
        QStringList got;
        for (const QVariant &row : statusEntries(status)) {
            const QVariantMap map = row.toMap();
            got << map.value("title").toString() + "=" + map.value("subtitle").toString();
        }
        QCOMPARE(got, rows);
    }

    // Shows the status of a row twice, first without a connection and then with one. In
    // statusReady, argument 1 is the raw text and argument 2 the list of rows made from it.
    void statusOfRow()
    {
        const ProfilePtr a = add(QStringLiteral("A"));
        m_state->setLocked(false);
        QSignalSpy ready(m_controller.get(), &HomeController::statusReady);
        m_controller->showStatus(0);
        QVERIFY(ready.wait());
        QCOMPARE(ready.at(0).at(1).toString(), QStringLiteral("{}"));
        QVERIFY(ready.at(0).at(2).toList().isEmpty());
        // With no connection the "{}" is given without asking the engine, so vpnStatus must not be
        // among the calls.
        QVERIFY(!engineCalls().contains(QStringLiteral("vpnStatus")));

        testengine::setStatus(R"({"State":"connected","Stat":{"bytesSent":10}})");
        m_controller->turnSwitch(0, true);
        QVERIFY(engineConnects());
        m_controller->showStatus(0);
        QVERIFY(ready.wait());
        // The report has two top-level keys, State and Stat, hence two rows; bytesSent stays
        // inside the second.
        QCOMPARE(ready.at(1).at(2).toList().size(), 2);
    }

    // --- the switch -------------------------------------------------------------------------

    void switchFlow_data()
    {
        // The rows show the order of the checks: the lock first, then whether a one-time password
        // has to be typed, then the connect. Exactly one of the three outcome columns is true in
        // each row.
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("remotes"); // "otp", "otp+token", "plain", "absent", "empty"
        QTest::addColumn<bool>("drawer");
        QTest::addColumn<bool>("otpAsked");
        QTest::addColumn<bool>("connects");
        QTest::newRow("locked") << true << "plain" << true << false << false;
        // While locked the prompt must not open either: the drawer comes first, whatever the
        // profile asks for.
        QTest::newRow("locked, otp") << true << "otp" << true << false << false;
        QTest::newRow("otp true") << false << "otp" << false << true << false;
        QTest::newRow("otp false") << false << "plain" << false << false << true;
        // A soft token computes the code: nobody is asked.
        QTest::newRow("otp true, token") << false << "otp+token" << false << false << true;
        // An empty token secret cannot compute a code, so it counts as none and the user is asked.
        QTest::newRow("otp true, empty token") << false << "otp+empty token" << false << true << false;
        // A profile without a list of remotes, or with an empty one, has nothing that asks for a
        // code, so it connects. Code that reads the first remote has to allow for both.
        QTest::newRow("remotes absent") << false << "absent" << false << false << true;
        QTest::newRow("remotes empty") << false << "empty" << false << false << true;
    }
    void switchFlow()
    {
        QFETCH(bool, locked);
        QFETCH(QString, remotes);
        QFETCH(bool, drawer);
        QFETCH(bool, otpAsked);
        QFETCH(bool, connects);
        const ProfilePtr p = add(QStringLiteral("P"), [&](Profile &profile) {
            // Matches all three kinds that begin with "otp". front() is valid here because a newly
            // created profile has one remote.
            if (remotes.startsWith(QLatin1String("otp")))
                profile.remotes->front().otp = true;
            if (remotes == QLatin1String("otp+token"))
                profile.local->tokenSecret = QStringLiteral("JBFHX9CSUMMI2IFV");
            else if (remotes == QLatin1String("otp+empty token"))
                profile.local->tokenSecret = QString();
            else if (remotes == QLatin1String("absent"))
                profile.remotes.reset();
            else if (remotes == QLatin1String("empty"))
                profile.remotes->clear();
        });
        m_state->setLocked(locked);
        QSignalSpy drawerSpy(m_controller.get(), &HomeController::drawerRequested);
        QSignalSpy otpSpy(m_controller.get(), &HomeController::otpRequested);

        m_controller->turnSwitch(0, true);

        // The signals are sent during turnSwitch, so they are counted without waiting.
        QCOMPARE(drawerSpy.size(), drawer ? 1 : 0);
        QCOMPARE(otpSpy.size(), otpAsked ? 1 : 0);
        QCOMPARE(p->connected, connects);
        // The row must show the switch as the profile has it; a refused switch has to read off
        // again.
        QCOMPARE(m_model->data(m_model->index(0), ProfileListModel::ConnectedRole).toBool(), connects);
        if (connects)
            QVERIFY(engineConnects());
        else
            QVERIFY(!engineConnects(200));
    }

    void switchOffHasNoLockCheck()
    {
        const ProfilePtr p = add(QStringLiteral("P"));
        m_state->setLocked(false);
        m_controller->turnSwitch(0, true);
        QVERIFY(engineConnects());
        // Locked while connected: turning off has to go on working, or a locked application could
        // not end its own connection.
        m_state->setLocked(true);
        QSignalSpy drawerSpy(m_controller.get(), &HomeController::drawerRequested);
        m_controller->turnSwitch(0, false);
        QVERIFY(!p->connected); // at once
        QCOMPARE(m_model->data(m_model->index(0), ProfileListModel::ConnectedRole).toBool(), false);
        QCOMPARE(drawerSpy.size(), 0);
        // The switch is off at once, but the engine needs a moment to end the tunnel, so its side
        // is waited for.
        QVERIFY(QTest::qWaitFor([&] { return !m_service->hasLiveConnection(); }, 5000));
    }

    void lockedTapOpensDrawerElseDetail()
    {
        const ProfilePtr p = add(QStringLiteral("P"));
        QSignalSpy drawerSpy(m_controller.get(), &HomeController::drawerRequested);
        m_controller->open(0);
        // The state is locked after setUp, so the first tap asks for the drawer and the depth
        // stays at 1.
        QCOMPARE(drawerSpy.size(), 1);
        QCOMPARE(m_navigator->depth(), 1);
        m_state->setLocked(false);
        m_controller->open(0);
        QCOMPARE(m_navigator->topName(), QStringLiteral("/profile_detail"));
        // The page on top has the index depth() - 1. It is given the profile's id and not the row,
        // which could change while the page is open.
        QCOMPARE(m_navigator->routeMap(m_navigator->depth() - 1).value("argument").toString(), p->id);
    }

    // While locked, opening a profile and turning it on ask for the drawer (the lock dialog)
    // and do nothing else; adding, the status and deleting work locked or not.
    void actionsWhileLocked_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("locked");
        for (const char *action : {"add", "open", "turn on", "otp submit", "status", "delete"}) {
            QTest::addRow("%s, locked", action) << QString::fromLatin1(action) << true;
            QTest::addRow("%s, unlocked", action) << QString::fromLatin1(action) << false;
        }
    }
    void actionsWhileLocked()
    {
        QFETCH(QString, action);
        QFETCH(bool, locked);
        // Only "otp submit" gets a profile that asks for a code. With it set, "turn on" would open
        // the prompt instead of connecting and would look refused.
        const ProfilePtr p = add(QStringLiteral("P"), [&](Profile &profile) {
            profile.remotes->front().otp = action == QLatin1String("otp submit");
        });
        // Unlocked first in all rows, since the prompt for "otp submit" can only be opened that
        // way; the row's own lock state is set afterwards. This checks that submitting a code
        // looks at the lock again.
        m_state->setLocked(false);
        if (action == QLatin1String("otp submit"))
            m_controller->turnSwitch(0, true); // the prompt opens while unlocked
        m_state->setLocked(locked);
        // Made after the preparation above, so the spies count what the tested action itself does.
        QSignalSpy drawerSpy(m_controller.get(), &HomeController::drawerRequested);
        QSignalSpy newProfileSpy(m_controller.get(), &HomeController::newProfileRequested);
        QSignalSpy statusSpy(m_controller.get(), &HomeController::statusReady);

        bool done = false;
        if (action == QLatin1String("add")) {
            m_controller->add();
            done = newProfileSpy.size() == 1;
        } else if (action == QLatin1String("open")) {
            m_controller->open(0);
            done = m_navigator->topName() == QLatin1String("/profile_detail");
        } else if (action == QLatin1String("turn on") || action == QLatin1String("otp submit")) {
            if (action == QLatin1String("turn on"))
                m_controller->turnSwitch(0, true);
            else
                m_controller->submitOtp(QStringLiteral("123456"));
            done = p->connected;
            // Checks both directions: a connect that was allowed must reach the engine within 5
            // seconds, and a refused one must not reach it within 200 ms.
            QCOMPARE(engineConnects(done ? 5000 : 200), done);
        } else if (action == QLatin1String("status")) {
            m_controller->showStatus(0);
            // The signal may have come during showStatus already. wait() looks for a further one,
            // so it is called only if the spy is still empty.
            done = !statusSpy.isEmpty() || statusSpy.wait(5000);
        } else if (action == QLatin1String("delete")) {
            m_controller->removeRow(0);
            done = m_state->profiles().empty();
        }
        const bool guarded = action == QLatin1String("open") || action == QLatin1String("turn on")
                             || action == QLatin1String("otp submit");
        const bool refused = locked && guarded;
        QCOMPARE(done, !refused);
        QCOMPARE(drawerSpy.size(), refused ? 1 : 0);
        // A refusal may do nothing but ask for the drawer: the profile is still there and no page
        // was opened.
        if (refused) {
            QCOMPARE(m_state->profiles().size(), std::size_t(1));
            QCOMPARE(m_navigator->depth(), 1);
        }
    }

    void otpSubmitStoresTextAsTyped_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("digits") << "123456";
        QTest::newRow("spaces kept") << " 12 34 ";
        QTest::newRow("empty") << "";
    }
    void otpSubmitStoresTextAsTyped()
    {
        QFETCH(QString, code);
        const ProfilePtr p = add(QStringLiteral("P"), [](Profile &profile) { profile.remotes->front().otp = true; });
        m_state->setLocked(false);
        m_controller->turnSwitch(0, true);
        QVERIFY(!p->connected);
        m_controller->submitOtp(code);
        // The code is kept in secretKey of the first remote, with its spaces, since nothing trims
        // it on the way.
        QCOMPARE(p->remotes->front().secretKey.value(), code);
        QVERIFY(p->connected);
        QVERIFY(engineConnects());
        // The code must also be in the request the engine received, not just on the profile.
        QVERIFY(testengine::requests().last().contains(code.toUtf8()));
    }

    void otpDismissConnectsNothing()
    {
        const ProfilePtr p = add(QStringLiteral("P"), [](Profile &profile) { profile.remotes->front().otp = true; });
        m_state->setLocked(false);
        m_controller->turnSwitch(0, true);
        m_controller->dismissOtp();
        // Dismissing forgets which profile was asked for, so a code that comes late has nowhere to
        // go: it is neither stored nor used to connect.
        m_controller->submitOtp(QStringLiteral("late")); // nothing is asked any more
        QVERIFY(!p->connected);
        QVERIFY(!p->remotes->front().secretKey);
        QVERIFY(!engineConnects(200));
    }

    void oneSwitchOnAtATime()
    {
        add(QStringLiteral("A"));
        add(QStringLiteral("B"));
        m_state->setLocked(false);
        m_controller->turnSwitch(0, true);
        m_controller->turnSwitch(1, true);
        const auto on = [&](int row) { return m_model->data(m_model->index(row), ProfileListModel::ConnectedRole).toBool(); };
        // Turning B on turns A off in the same call; at no time do two rows show as on.
        QVERIFY(!on(0));
        QVERIFY(on(1));
        // One blocked connect is not enough as a sign, because it could still be A's. B must also
        // be done starting before the engine can be said to have changed over.
        QVERIFY(QTest::qWaitFor([&] { return testengine::blockedCount() == 1 && !m_state->connectionPending(*m_model->profileAt(1)); }, 5000));
    }

    // --- the rows model ---------------------------------------------------------------------

    void modelReportsOnlyWhatChanged()
    {
        add(QStringLiteral("A"));
        const ProfilePtr b = add(QStringLiteral("B"));
        add(QStringLiteral("C"));
        // The spies are made after the first three profiles, so the counts begin with D.
        QSignalSpy inserted(m_model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(m_model.get(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);
        QSignalSpy reset(m_model.get(), &QAbstractItemModel::modelReset);

        add(QStringLiteral("D"));
        QCOMPARE(inserted.size(), 1);
        // The arguments of rowsInserted are the parent, the first row and the last row. D alone
        // becomes row 3.
        QCOMPARE(inserted.at(0).at(1).toInt(), 3);
        QCOMPARE(inserted.at(0).at(2).toInt(), 3);

        await(m_state->removeProfile(b));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), 1);
        QCOMPARE(removed.at(0).at(2).toInt(), 1);

        m_state->setLocked(false);
        // With B removed, C has moved up from row 2 to row 1.
        m_controller->turnSwitch(1, true); // C
        QVERIFY(!changed.isEmpty());
        // A switch may send more than one dataChanged; what matters is that each stays within row
        // 1.
        for (const auto &signal : changed) {
            QCOMPARE(signal.at(0).value<QModelIndex>().row(), 1);
            QCOMPARE(signal.at(1).value<QModelIndex>().row(), 1);
        }

        // A copy with the same id, so the state's own object keeps the old name and the model can
        // learn the new one through updateProfile alone.
        auto renamed = std::make_shared<Profile>(*m_model->profileAt(0));
        renamed->name = QStringLiteral("A2");
        changed.clear();
        await(m_state->updateProfile(renamed));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(m_model->data(m_model->index(0), ProfileListModel::NameRole).toString(), QStringLiteral("A2"));
        // A reset would make a view build all its rows anew, so none may have been sent for any of
        // the changes above.
        QCOMPARE(reset.size(), 0);

        QStringList names;
        for (int i = 0; i < m_model->rowCount(); ++i)
            names << m_model->data(m_model->index(i), ProfileListModel::NameRole).toString();
        QCOMPARE(names, (QStringList{"A2", "C", "D"}));
        QCOMPARE(m_model->data(m_model->index(0), ProfileListModel::TypeRole).toString(), QStringLiteral("openconnect"));
    }

    void pendingFollowsTheEngine()
    {
        add(QStringLiteral("A"));
        m_state->setLocked(false);
        // Makes the engine keep running connects when a disconnect is asked for. The setting
        // belongs to the test engine and not to the fixture, so it is put back at the end.
        testengine::setDisconnectEndsConnects(false);
        m_controller->turnSwitch(0, true);
        const auto pending = [&] { return m_model->data(m_model->index(0), ProfileListModel::PendingRole).toBool(); };
        const auto up = [&] { return m_model->data(m_model->index(0), ProfileListModel::TunnelUpRole).toBool(); };
        QVERIFY(QTest::qWaitFor([&] { return testengine::blockedCount() == 1; }, 5000));
        // Pending ends when the engine has the connect running, which says nothing about the
        // tunnel: up stays false until the channel call below.
        QVERIFY(QTest::qWaitFor([&] { return !pending(); }, 5000));
        QVERIFY(!up());
        m_service->handleChannelCall(QStringLiteral("statusChanged"), QVariantMap{{"connected", true}});
        QVERIFY(up());
        testengine::setDisconnectEndsConnects(true);
    }

    // --- the last-error queue ---------------------------------------------------------------

    void lastErrorsShowOneAfterAnotherOnce()
    {
        m_controller->setMessageDuration(150);
        const ProfilePtr a = add(QStringLiteral("A"));
        const ProfilePtr b = add(QStringLiteral("B"));
        const ProfilePtr c = add(QStringLiteral("C"));
        QElapsedTimer clock;
        clock.start();
        // The change back to an empty message is recorded as well, so one error that is shown
        // makes two entries.
        QList<std::pair<QString, qint64>> shown; // each message change and when
        connect(m_controller.get(), &HomeController::messageChanged, this,
                [&] { shown.append({m_controller->message(), clock.elapsed()}); });
        // Waits on the record of what was shown, not on the message itself: a slow machine may
        // run a whole message's duration between two looks at it.
        const auto seen = [&](const QString &text, qsizetype from = 0) {
            // The search starts at `from`, so a later wait can skip entries that were there
            // before.
            return QTest::qWaitFor([&] {
                for (qsizetype i = from; i < shown.size(); ++i)
                    if (shown[i].first == text)
                        return true;
                return false;
            }, 10000);
        };
        // The errors are set directly on the shared profiles, which sends no signal; saveProfiles
        // below is what makes the controller look at them.
        a->lastErr = QStringLiteral("first");
        b->lastErr = QString(); // empty: cleared, never shown
        c->lastErr = QStringLiteral("second");
        await(m_state->saveProfiles());
        // The task runs after the build: the errors are queued once and stay on their
        // profiles (their rows show them); only the empty one is cleared.
        QVERIFY(seen(QStringLiteral("first")));
        QCOMPARE(a->lastErr, OptText(QStringLiteral("first")));
        QCOMPARE(b->lastErr, OptText());
        QCOMPARE(c->lastErr, OptText(QStringLiteral("second")));
        // The error has to stay in the stored profile too. "none" would show that it had been
        // dropped on saving.
        QCOMPARE(await(m_service->readProfiles())[0]->lastErr.value_or("none"), QStringLiteral("first"));

        // A change of the list meanwhile loses nothing and shows nothing twice.
        await(m_state->removeProfile(c));
        QVERIFY(seen(QStringLiteral("second")));
        QVERIFY(QTest::qWaitFor([&] { return m_controller->message().isEmpty(); }, 10000));
        // "first" is still on profile A when this announces the list again. It was shown once and
        // must not be queued a second time, which the wait below gives it time to do.
        await(m_state->saveProfiles());
        QTest::qWait(400);
        QCOMPARE(m_controller->message(), QString());
        QCOMPARE(shown.size(), 4); // first, "", second, ""
        // One at a time: each shows for its duration, and the next waits for the gap (coarse
        // timers may fire a few percent early).
        QCOMPARE(shown[0].first, QStringLiteral("first"));
        QCOMPARE(shown[2].first, QStringLiteral("second"));
        // The margin is nine tenths of the duration: 135 of the 150 ms.
        QVERIFY2(shown[1].second - shown[0].second >= 150 * 9 / 10, "the first message was cut short");
        QVERIFY2(shown[2].second - shown[1].second >= HomeController::messageGapMs * 9 / 10,
                 qPrintable(QStringLiteral("no gap before the second message: %1 ms")
                                .arg(shown[2].second - shown[1].second)));

        // The same error again after a connect cleared it is news; one never cleared is not.
        a->lastErr.reset();
        await(m_state->saveProfiles());
        QTest::qWait(50);
        // "first" is already in the record from above, so the wait at the end must look only at
        // what is added after this point.
        const qsizetype before = shown.size();
        a->lastErr = QStringLiteral("first");
        await(m_state->saveProfiles());
        QVERIFY(seen(QStringLiteral("first"), before));
    }

    // The sheet shows the engine's own words when its report cannot be read.
    void statusSheetShowsTheEnginesFailure()
    {
        add(QStringLiteral("A"));
        m_state->setLocked(false);
        m_controller->turnSwitch(0, true);
        QVERIFY(engineConnects());
        // Set after the connect is running, because without a connection the status is answered as
        // "{}" and the engine is not asked.
        testengine::setStatus(nullptr); // vpnStatus gives no text
        QSignalSpy ready(m_controller.get(), &HomeController::statusReady);
        m_controller->showStatus(0);
        QVERIFY(ready.wait());
        // The failure takes the place of the report's text. As it is not a JSON object it gives no
        // rows, and the sheet has just the sentence to show.
        QCOMPARE(ready.at(0).at(1).toString(), QStringLiteral("The VPN engine returned no text from vpnStatus."));
        QVERIFY(ready.at(0).at(2).toList().isEmpty());
    }

    // The line under a row's name: connecting until the engine confirms the tunnel, then the
    // address and time from its report; a drop's reason stays until the next connect.
    void rowLineFollowsTheConnection()
    {
        add(QStringLiteral("A"));
        m_state->setLocked(false);
        // Long enough to be seen by a check that looks at intervals, and short enough to be over
        // before the second QTRY_COMPARE on the message gives up.
        m_controller->setMessageDuration(300);
        ConnectionStatus status(*m_state);
        m_model->setConnectionStatus(&status);
        const auto line = [&] { return m_model->data(m_model->index(0), ProfileListModel::StatusLineRole).toString(); };
        const auto phase = [&] { return m_model->data(m_model->index(0), ProfileListModel::PhaseRole).toString(); };
        // An unused profile has an empty line and the phase off.
        QCOMPARE(line(), QString());
        QCOMPARE(phase(), QStringLiteral("off"));
        testengine::setStatus(R"({"state":"connected","tunnelAddress":"10.77.0.50"})");
        m_controller->turnSwitch(0, true);
        QCOMPARE(line(), QStringLiteral("Connecting…"));
        QVERIFY(engineConnects());
        // The start is done, but the line must not move on from Connecting… before the engine
        // confirms the tunnel.
        QTRY_VERIFY(!m_model->data(m_model->index(0), ProfileListModel::PendingRole).toBool());
        QCOMPARE(line(), QStringLiteral("Connecting…"));
        m_service->handleChannelCall(QStringLiteral("statusChanged"), QVariantMap{{"connected", true}});
        QCOMPARE(phase(), QStringLiteral("connected"));
        // The phase is there with the confirmation; the address comes with the report and is
        // waited for.
        QTRY_COMPARE(line(), QStringLiteral("Connected · 10.77.0.50 · 0 min"));

        QCOMPARE(testengine::finishOldest("Session ended by the gateway"), 1);
        QTRY_COMPARE(phase(), QStringLiteral("failed"));
        QCOMPARE(line(), QStringLiteral("Session ended by the gateway"));
        QTRY_COMPARE(m_controller->message(), QStringLiteral("Session ended by the gateway"));
        QTRY_COMPARE(m_controller->message(), QString());
        // Waits past the gap between messages, so that an error queued twice would be showing
        // again by the checks below.
        QTest::qWait(HomeController::messageGapMs + 100);
        QCOMPARE(line(), QStringLiteral("Session ended by the gateway")); // still readable
        QCOMPARE(m_controller->message(), QString());                     // shown once

        m_controller->turnSwitch(0, true);
        // A new connect takes the old reason off the row at once, before the engine has answered.
        QCOMPARE(line(), QStringLiteral("Connecting…"));
    }
};

QTEST_MAIN(TestHomeScreen)
#include "tst_homescreen.moc"

#include "app/appstate.h"
#include "app/navigator.h"
#include "engine/vpnservice.h"
#include "fakes/testengine.h"
#include "profiles/keyprovider.h"
#include "profiles/profilestore.h"
#include "profiles/securestore.h"
#include "screens/privacylock.h"
#include "support/appfixture.h"
#include "support/await.h"

#include <QDBusConnection>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tessaway;
using testsupport::await;

// The desktop's user verification as the lock sees it: start(), cancel(), verified().
class FakeVerifier : public QObject
{
    Q_OBJECT
public:
    int starts = 0;
    int cancels = 0;
    Q_INVOKABLE void start() { ++starts; }
    Q_INVOKABLE void cancel() { ++cancels; }
Q_SIGNALS:
    void verified();
};

class TestPrivacyLock : public QObject
{
    Q_OBJECT

    testsupport::AppFixture m_app;
    std::unique_ptr<VpnService> &m_service = m_app.service;
    std::unique_ptr<AppState> &m_state = m_app.state;
    std::unique_ptr<Navigator> &m_navigator = m_app.navigator;
    std::unique_ptr<FakeVerifier> m_verifier;
    std::unique_ptr<PrivacyLock> m_lock;

    AppState &state() { return *m_state; }
    Navigator &navigator() { return *m_navigator; }
    PrivacyLock &lock() { return *m_lock; }

    // A view built on a fresh start (AppState loaded from the store), shown or not; its first
    // build has run.
    void startView(bool shown)
    {
        m_lock.reset();
        m_app.restart();
        m_verifier = std::make_unique<FakeVerifier>();
        m_lock = std::make_unique<PrivacyLock>();
        m_lock->setVerifier(m_verifier.get());
        m_lock->setAppState(m_state.get());
        m_lock->setShown(shown);
        settle();
    }

    // Lets queued builds and store continuations run.
    static void settle() { QTest::qWait(50); }

    bool dialogOnTop()
    {
        return navigator().depth() == 2 && navigator().top().kind == RouteKind::dialog && lock().dialogOpen();
    }

    void type(const QString &digits)
    {
        for (const QChar c : digits)
            lock().pad()->enterDigit(c.digitValue());
    }

    // Stores `code` and unlocks through the pad, leaving the view shown and unlocked.
    void setUpAndUnlock(const QString &code)
    {
        type(code + code);
        QTRY_VERIFY(lock().dialogOpen());
        type(code);
        QVERIFY(!state().locked());
        QVERIFY(!lock().dialogOpen());
    }

private Q_SLOTS:
    void initTestCase() { m_app.setUpOnce(); }

    void init() { m_app.setUp(); }

    void cleanup()
    {
        m_lock.reset();
        m_verifier.reset();
        m_app.tearDown();
    }

    // The lock check after the first build, by whether the view is shown and the app locked.
    void checkAfterFirstBuild_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("opens");
        QTest::newRow("shown, locked") << true << true;
        QTest::newRow("hidden, locked") << false << false;
    }

    void checkAfterFirstBuild()
    {
        QFETCH(bool, shown);
        QFETCH(bool, opens);
        startView(shown);
        QCOMPARE(lock().dialogOpen(), opens);
        QCOMPARE(navigator().depth(), opens ? 2 : 1);
        if (opens) {
            QCOMPARE(navigator().top().kind, RouteKind::dialog);
            QCOMPARE(lock().pad()->stage(), PasscodePad::Create);
        }
    }

    // Opening the drawer is a build: a hidden view that comes into sight checks once; a
    // rebuild while the dialog is open does not stack a second one.
    void oneDialogAtATime()
    {
        startView(false);
        QSignalSpy opened(&lock(), &PrivacyLock::openDialog);
        lock().setShown(true);
        QTRY_COMPARE(opened.size(), 1);
        await(state().saveProfiles()); // a notification: one more build
        settle();
        lock().check();
        lock().lockNow();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(navigator().depth(), 2);
    }

    // Equal entries start storing the code and close at once, still locked; the rebuild after
    // the store's completion opens the dialog again, in unlock mode; the stored code unlocks.
    void createThenUnlock()
    {
        startView(true);
        QVERIFY(dialogOnTop());
        QSignalSpy closed(&lock(), &PrivacyLock::closeDialog);
        QSignalSpy opened(&lock(), &PrivacyLock::openDialog);
        type(QStringLiteral("47114711"));
        QCOMPARE(closed.size(), 1);
        QCOMPARE(navigator().depth(), 1);
        QVERIFY(state().locked());
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(state().passcode(), QStringLiteral("4711"));
        QVERIFY(dialogOnTop());
        QCOMPARE(lock().pad()->stage(), PasscodePad::Unlock);
        QCOMPARE(m_verifier->starts, 0); // nothing until the popup says it has opened
        lock().dialogOpened();
        QCOMPARE(m_verifier->starts, 1);

        type(QStringLiteral("1111"));
        type(QStringLiteral("4710"));
        QVERIFY(dialogOnTop());
        QVERIFY(state().locked());
        type(QStringLiteral("4711"));
        QVERIFY(!state().locked());
        QCOMPARE(navigator().depth(), 1);
        QCOMPARE(m_verifier->cancels, 1); // the prompt goes with the dialog

        // The passcode is kept across a restart, which locks again.
        startView(true);
        QVERIFY(state().locked());
        QCOMPARE(state().passcode(), QStringLiteral("4711"));
        QVERIFY(dialogOnTop());
        QCOMPARE(lock().pad()->stage(), PasscodePad::Unlock);
    }

    void createModeStartsNoVerification()
    {
        startView(true);
        lock().dialogOpened();
        lock().verify();
        QCOMPARE(m_verifier->starts, 0);
    }

    // "Privacy" while unlocked locks and opens unlock mode at once, without a rebuild.
    void lockNowOpensUnlockMode()
    {
        startView(true);
        setUpAndUnlock(QStringLiteral("1234"));
        QSignalSpy opened(&lock(), &PrivacyLock::openDialog);
        lock().lockNow();
        QCOMPARE(opened.size(), 1);
        QVERIFY(state().locked());
        QVERIFY(dialogOnTop());
        QCOMPARE(lock().pad()->stage(), PasscodePad::Unlock);
        QCOMPARE(lock().pad()->filled(), 0);
    }

    // However the dialog goes away without an accepted entry, the app stays locked and the
    // dialog's route is gone. Builds (a theme switch, a status report) leave it closed and start
    // no prompt; the next opening of the view opens it again.
    void closedWithoutUnlock_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("dismissed") << "dismissed";
        QTest::newRow("route popped by others") << "popped";
    }

    void closedWithoutUnlock()
    {
        QFETCH(QString, how);
        startView(true);
        setUpAndUnlock(QStringLiteral("1234"));
        lock().lockNow();
        lock().dialogOpened();
        QSignalSpy closed(&lock(), &PrivacyLock::closeDialog);
        if (how == QLatin1String("dismissed"))
            lock().dialogClosed();
        else
            navigator().pop();
        QCOMPARE(closed.size(), 1);
        QVERIFY(!lock().dialogOpen());
        QCOMPARE(navigator().depth(), 1);
        QVERIFY(state().locked());
        QCOMPARE(m_verifier->cancels, 1); // the prompt started on opening goes with the dialog
        settle();
        QVERIFY(!lock().dialogOpen()); // no build, no check
        const int starts = m_verifier->starts;
        await(state().saveProfiles());
        await(state().setThemeMode(ThemeMode::dark));
        settle();
        QVERIFY(!lock().dialogOpen());
        QCOMPARE(m_verifier->starts, starts);
        lock().setShown(false);
        lock().setShown(true);
        QTRY_VERIFY(dialogOnTop());
    }

    // The verification's yes unlocks and closes an open dialog; a late yes only unlocks.
    void verification()
    {
        startView(true);
        setUpAndUnlock(QStringLiteral("1234"));
        lock().lockNow();
        lock().dialogOpened();
        lock().verify();
        QCOMPARE(m_verifier->starts, 2);
        Q_EMIT m_verifier->verified();
        QVERIFY(!state().locked());
        QCOMPARE(navigator().depth(), 1);

        lock().lockNow();
        lock().dialogClosed();
        const quint64 other = navigator().pushDialog(); // some other dialog, not ours
        Q_EMIT m_verifier->verified();
        QVERIFY(!state().locked());
        QCOMPARE(navigator().depth(), 2);
        QCOMPARE(navigator().topKey(), other);
    }

    // Five wrong codes on the keypad earn a wait that the dialog counts down; meanwhile even
    // the stored code does not unlock, and a restart with the same store does not end it.
    void wrongCodesEarnAWait()
    {
        const QString waitNotice = QStringLiteral("Too many tries. Try again in 0:30");
        startView(true);
        type(QStringLiteral("47114711"));
        QTRY_VERIFY(dialogOnTop());
        for (int i = 0; i < 4; ++i)
            type(QStringLiteral("1111"));
        QCOMPARE(lock().pad()->notice(), QStringLiteral("Wrong passcode"));
        type(QStringLiteral("1111"));
        QCOMPARE(lock().pad()->notice(), waitNotice);
        type(QStringLiteral("4711"));
        QVERIFY(state().locked());
        QVERIFY(dialogOnTop());
        QCOMPARE(lock().pad()->filled(), 0); // no digit taken

        startView(true);
        QVERIFY(dialogOnTop());
        QVERIFY(lock().pad()->notice().startsWith(QStringLiteral("Too many tries. Try again in 0:")));
        type(QStringLiteral("4711"));
        QVERIFY(state().locked());
        QVERIFY(dialogOnTop());
    }

    // A view that goes away takes its dialog's route along.
    void destroyedViewPopsItsRoute()
    {
        startView(true);
        setUpAndUnlock(QStringLiteral("1234"));
        lock().lockNow();
        lock().dialogOpened();
        QVERIFY(dialogOnTop());
        m_lock.reset();
        QCOMPARE(navigator().depth(), 1);
        QCOMPARE(m_verifier->cancels, 1);
    }
};

QTEST_GUILESS_MAIN(TestPrivacyLock)
#include "tst_privacylock.moc"

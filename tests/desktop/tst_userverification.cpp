#include "desktop/userverification.h"
#include "fakeauthority.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <sys/prctl.h>
#include <unistd.h>

using tessaway::UserVerification;
using Answer = FakeAuthority::Answer;

Q_DECLARE_METATYPE(FakeAuthority::Answer)

namespace {

// The client's D-Bus connection: any bus but the system bus.
constexpr const char *clientConnection = "client";

QString sessionAddress()
{
    return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
}

// Field 22 of /proc/self/stat, read while the command name holds no spaces.
quint64 startTimeFromProc()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(' ');
    return fields.size() > 21 ? fields.at(21).toULongLong() : 0;
}

Answer result(bool authorized, bool challenge, QMap<QString, QString> details = {})
{
    Answer answer;
    answer.authorized = authorized;
    answer.challenge = challenge;
    answer.details = std::move(details);
    return answer;
}

Answer error(const QString &name, const QString &text)
{
    Answer answer;
    answer.kind = Answer::error;
    answer.errorName = name;
    answer.errorText = text;
    return answer;
}

} // namespace

class TestUserVerification : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeAuthority> fake;
    QDBusConnection client{QString()};

    std::unique_ptr<UserVerification> makeClient()
    {
        return std::make_unique<UserVerification>(client);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!sessionAddress().isEmpty(), "runs inside scripts/private-session.sh");
        qRegisterMetaType<UserVerification::Outcome>();
        client = QDBusConnection::connectToBus(sessionAddress(), QString::fromLatin1(clientConnection));
        QVERIFY(client.isConnected());
    }

    void init()
    {
        fake = std::make_unique<FakeAuthority>(sessionAddress(), QStringLiteral("fake-authority"));
        QVERIFY(fake->start());
    }

    void cleanup()
    {
        fake.reset();
    }

    // What each answer of polkit becomes. Exactly one finished() per check, verified() only
    // with Authorized; failures print their reason to the debug output only.
    void outcome_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<bool>("authorityRuns");
        QTest::addColumn<UserVerification::Outcome>("expected");
        QTest::addColumn<QString>("debugOutput"); // a pattern; empty when nothing is printed

        const QString noDebug;
        QTest::newRow("authorized") << result(true, false) << true << UserVerification::Authorized << noDebug;
        QTest::newRow("authorized after a challenge")
            << result(true, false, {{"polkit.retains_authorization_after_challenge", "true"}}) << true
            << UserVerification::Authorized << noDebug;
        QTest::newRow("not authorized") << result(false, false) << true << UserVerification::NotAuthorized << noDebug;
        QTest::newRow("challenge, no agent") << result(false, true) << true << UserVerification::Challenge << noDebug;
        QTest::newRow("prompt dismissed")
            << result(false, false, {{"polkit.dismissed", "true"}}) << true << UserVerification::Dismissed << noDebug;
        QTest::newRow("cancelled error")
            << error("org.freedesktop.PolicyKit1.Error.Cancelled", "The authorization check was cancelled") << true
            << UserVerification::Dismissed << noDebug;
        QTest::newRow("action not installed")
            << error("org.freedesktop.PolicyKit1.Error.Failed", "Action com.brannox.demo.unlock is not registered")
            << true << UserVerification::Failed
            << "User verification failed: org.freedesktop.PolicyKit1.Error.Failed Action com.brannox.demo.unlock is not registered";
        QTest::newRow("other D-Bus error")
            << error("org.freedesktop.DBus.Error.AccessDenied", "Rejected send message") << true
            << UserVerification::Failed << "User verification failed: org.freedesktop.DBus.Error.AccessDenied Rejected";
        Answer wrongType;
        wrongType.kind = Answer::wrongType;
        QTest::newRow("answer of the wrong type") << wrongType << true << UserVerification::Failed
                                                  << "User verification failed: unexpected answer of type s";
        QTest::newRow("no polkit on the bus") << result(true, false) << false << UserVerification::Failed
                                              << "User verification failed: org.freedesktop.DBus.Error.ServiceUnknown";
    }

    void outcome()
    {
        QFETCH(Answer, answer);
        QFETCH(bool, authorityRuns);
        QFETCH(UserVerification::Outcome, expected);
        QFETCH(QString, debugOutput);
        if (authorityRuns)
            fake->answer = answer;
        else
            fake.reset();
        if (!debugOutput.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^" + QRegularExpression::escape(debugOutput)));

        auto verification = makeClient();
        QSignalSpy finished(verification.get(), &UserVerification::finished);
        QSignalSpy verified(verification.get(), &UserVerification::verified);
        QSignalSpy busyChanged(verification.get(), &UserVerification::busyChanged);
        QVERIFY(!verification->busy());

        verification->start();
        QVERIFY(verification->busy());
        QVERIFY(finished.isEmpty()); // never answered from within start()

        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<UserVerification::Outcome>(), expected);
        QCOMPARE(verified.size(), expected == UserVerification::Authorized ? 1 : 0);
        QVERIFY(!verification->busy());
        QCOMPARE(busyChanged.size(), 2);
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
        if (fake)
            QCOMPARE(fake->checks.size(), 1);
    }

    // The call names this very process (polkit matches it against the caller), the unlock
    // action, no details (a caller that is not root may not pass any), and allows the agent to
    // ask the user. The process's name may hold spaces and parentheses.
    void request()
    {
        const quint64 startTime = startTimeFromProc();
        QVERIFY(startTime > 0);
        char name[16] = {};
        QCOMPARE(::prctl(PR_GET_NAME, name), 0);
        QCOMPARE(::prctl(PR_SET_NAME, "x) 1 2 (3) 4"), 0);
        auto restoreName = qScopeGuard([&] { ::prctl(PR_SET_NAME, name); });

        fake->answer = result(true, false);
        auto verification = makeClient();
        QSignalSpy finished(verification.get(), &UserVerification::finished);
        verification->start();
        QTRY_COMPARE(finished.size(), 1);
        verification->start();
        QTRY_COMPARE(finished.size(), 2);

        QCOMPARE(fake->checks.size(), 2);
        const FakeAuthority::Check check = fake->checks.at(0);
        QCOMPARE(check.signature, QStringLiteral("(sa{sv})sa{ss}us"));
        QCOMPARE(check.subjectKind, QStringLiteral("unix-process"));
        QCOMPARE(check.subjectDetails.keys(), (QStringList{"pid", "start-time", "uid"}));
        const QVariant pid = check.subjectDetails.value("pid");
        const QVariant start = check.subjectDetails.value("start-time");
        const QVariant uid = check.subjectDetails.value("uid");
        QCOMPARE(pid.metaType(), QMetaType::fromType<quint32>());
        QCOMPARE(pid.value<quint32>(), quint32(::getpid()));
        QCOMPARE(start.metaType(), QMetaType::fromType<quint64>());
        QCOMPARE(start.value<quint64>(), startTime);
        QCOMPARE(uid.metaType(), QMetaType::fromType<qint32>());
        QCOMPARE(uid.value<qint32>(), qint32(::getuid()));
        QCOMPARE(check.actionId, QStringLiteral("com.brannox.demo.unlock"));
        QVERIFY(check.details.isEmpty());
        QCOMPARE(check.flags.metaType(), QMetaType::fromType<uint>());
        QCOMPARE(check.flags.toUInt(), 1u);
        // A fresh cancellation id per check.
        QVERIFY(!check.cancellationId.isEmpty());
        QVERIFY(check.cancellationId != fake->checks.at(1).cancellationId);
    }

    // start() while a check runs does not begin a second one.
    void startWhileBusy()
    {
        fake->answer.kind = Answer::held;
        auto verification = makeClient();
        QSignalSpy finished(verification.get(), &UserVerification::finished);
        verification->start();
        QTRY_COMPARE(fake->checks.size(), 1);
        verification->start();
        QTest::qWait(100);
        QCOMPARE(fake->checks.size(), 1);
        fake->answerHeld(result(true, false));
        QTRY_COMPARE(finished.size(), 1);
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
    }

    // The lock's dialog closes while the agent's prompt is still up: polkit is told to cancel
    // that very check (so its prompt goes away), the client reports Cancelled at once and
    // nothing else, not even polkit's late Cancelled error for the call. A new check then runs.
    void cancelOpenPrompt()
    {
        fake->answer.kind = Answer::held;
        auto verification = makeClient();
        QSignalSpy finished(verification.get(), &UserVerification::finished);
        QSignalSpy verified(verification.get(), &UserVerification::verified);

        verification->cancel(); // nothing running: nothing happens
        QVERIFY(finished.isEmpty());

        verification->start();
        QTRY_COMPARE(fake->checks.size(), 1);
        verification->cancel();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<UserVerification::Outcome>(), UserVerification::Cancelled);
        QVERIFY(!verification->busy());
        QTRY_COMPARE(fake->cancellations, QStringList{fake->checks.at(0).cancellationId});
        QTest::qWait(100); // the fake's Cancelled error for the held call arrives and is ignored
        QCOMPARE(finished.size(), 1);
        QVERIFY(verified.isEmpty());

        fake->answer = result(true, false);
        verification->start();
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(finished.at(1).at(0).value<UserVerification::Outcome>(), UserVerification::Authorized);
        QCOMPARE(verified.size(), 1);
    }

    // An object destroyed during a check takes the agent's prompt away with it.
    void destroyedWhilePromptOpen()
    {
        fake->answer.kind = Answer::held;
        auto verification = makeClient();
        QSignalSpy finished(verification.get(), &UserVerification::finished);
        verification->start();
        QTRY_COMPARE(fake->checks.size(), 1);
        verification.reset();
        QTRY_COMPARE(fake->cancellations, QStringList{fake->checks.at(0).cancellationId});
    }

    // Typing a password takes longer than D-Bus's default call timeout (25 s): an answer that
    // comes after it still counts.
    void answerAfterDefaultTimeout()
    {
        fake->answer = result(true, false);
        fake->answer.delayMs = 26000;
        auto verification = makeClient();
        QSignalSpy finished(verification.get(), &UserVerification::finished);
        verification->start();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 40000);
        QCOMPARE(finished.at(0).at(0).value<UserVerification::Outcome>(), UserVerification::Authorized);
    }

    // The application's object talks to the system bus's own socket, whatever
    // DBUS_SYSTEM_BUS_ADDRESS says: pointing that at a fake polkit gets no authorization.
    void environmentCannotRedirect()
    {
        fake->answer = result(true, false);
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", sessionAddress().toUtf8());

        // The variable does lead Qt's own system bus connection to the fake.
        {
            UserVerification viaVariable(QDBusConnection::systemBus());
            QSignalSpy finished(&viaVariable, &UserVerification::finished);
            viaVariable.start();
            QTRY_COMPARE(finished.size(), 1);
            QCOMPARE(fake->checks.size(), 1);
        }
        fake->checks.clear();

        UserVerification production;
        QSignalSpy finished(&production, &UserVerification::finished);
        QSignalSpy verified(&production, &UserVerification::verified);
        production.start();
        // Without a system bus (or polkit) it fails at once; a real polkit with an agent would
        // prompt, so stop after a while.
        if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 2000))
            production.cancel();
        QTest::qWait(100);
        QCOMPARE(fake->checks.size(), 0);
        QVERIFY(fake->cancellations.isEmpty());
        if (!QFile::exists("/run/dbus/system_bus_socket")) {
            QCOMPARE(finished.size(), 1);
            QCOMPARE(finished.at(0).at(0).value<UserVerification::Outcome>(), UserVerification::Failed);
            QVERIFY(verified.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestUserVerification)
#include "tst_userverification.moc"

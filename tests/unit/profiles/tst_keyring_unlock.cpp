// A locked keyring is asked to unlock, through the desktop's own prompt: gcr's prompter, started
// by the private session bus on a throwaway X display, answered by xdotool as a person would.

#include "profiles/securestore.h"
#include "support/storetest.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaway;
using namespace tessaway::test;

namespace {

QString scriptsDir()
{
    return QStringLiteral(TESSAWAY_SCRIPTS_DIR);
}

enum class Answer { password, cancel };

} // namespace

Q_DECLARE_METATYPE(Answer)

class TestKeyringUnlock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void lockedKeyringAsksToUnlock_data();
    void lockedKeyringAsksToUnlock();

private:
    // Answers the next unlock prompt once it is on screen.
    void answerPrompt(QProcess &driver, Answer answer);

    QProcess m_display;
    QString m_displayName;
    QTemporaryDir m_dir;
    int m_count = 0;
};

void TestKeyringUnlock::initTestCase()
{
    // The display lives as long as its command, which waits for its input to end.
    m_display.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_display.start(scriptsDir() + QStringLiteral("/headless-display.sh"),
                    {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("echo \"$DISPLAY\"; exec cat >/dev/null")});
    QVERIFY(QTest::qWaitFor([this] { return m_display.canReadLine()
                                        || m_display.state() == QProcess::NotRunning; },
                            20000));
    m_displayName = QString::fromUtf8(m_display.readLine()).trimmed();
    QVERIFY2(m_displayName.startsWith(QLatin1Char(':')), qPrintable(m_displayName));
    // gcr's prompter is started by the bus with the bus's environment.
    QCOMPARE(runProbe({QStringLiteral("prompt-display"), m_displayName}),
             QStringList{QStringLiteral("ok")});
}

void TestKeyringUnlock::cleanupTestCase()
{
    m_display.closeWriteChannel();
    if (!m_display.waitForFinished(10000)) {
        m_display.terminate();
        m_display.waitForFinished();
    }
}

void TestKeyringUnlock::answerPrompt(QProcess &driver, Answer answer)
{
    QString keys;
    switch (answer) {
    case Answer::password:
        keys = QStringLiteral("xdotool type --delay 5 \"$TESSAWAY_TEST_KEYRING_PASSWORD\"; "
                              "xdotool key Return");
        break;
    case Answer::cancel:
        keys = QStringLiteral("xdotool key Escape");
        break;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_displayName);
    driver.setProcessEnvironment(env);
    driver.setProcessChannelMode(QProcess::ForwardedChannels);
    // Waits for the prompt's window (there is none until the keyring is asked to unlock).
    driver.start(QStringLiteral("bash"),
                 {QStringLiteral("-c"),
                  QStringLiteral("set -e; w=$(xdotool search --sync --onlyvisible --class gcr-prompter "
                                 "| head -n1); xdotool windowactivate --sync \"$w\"; ")
                      + keys});
    QVERIFY(driver.waitForStarted());
}

void TestKeyringUnlock::lockedKeyringAsksToUnlock_data()
{
    QTest::addColumn<bool>("fileFirst");
    QTest::addColumn<Answer>("answer");

    QTest::newRow("key stored, password typed") << true << Answer::password;
    QTest::newRow("first start, password typed") << false << Answer::password;
    QTest::newRow("key stored, prompt cancelled") << true << Answer::cancel;
    QTest::newRow("first start, prompt cancelled") << false << Answer::cancel;
}

// The store's first operation asks the locked keyring to unlock, and the prompt appears. Typed
// password: the store opens as if the keyring had never been locked. Cancelled: the store fails
// with "keyring locked", the file and the keyring stay as they were, no first start.
void TestKeyringUnlock::lockedKeyringAsksToUnlock()
{
    QFETCH(bool, fileFirst);
    QFETCH(Answer, answer);

    const QString path = m_dir.filePath(QStringLiteral("s%1/settings.store").arg(++m_count));
    const QString name = QStringLiteral("unlock-%1").arg(m_count);
    const auto open = [&] {
        return std::make_unique<SecureStore>(path, platformKeyProvider(path, name));
    };
    if (fileFirst)
        await(open()->write(QStringLiteral("passcode"), QStringLiteral("4711")));
    const QByteArray fileBefore = fileBytes(path);

    QCOMPARE(runProbe({QStringLiteral("lock")}), QStringList{QStringLiteral("ok")});
    auto unlockAfterwards = qScopeGuard([] { runProbe({QStringLiteral("unlock")}); });

    QProcess driver;
    answerPrompt(driver, answer);
    auto endDriver = qScopeGuard([&driver] {
        if (driver.state() != QProcess::NotRunning) {
            driver.kill();
            driver.waitForFinished();
        }
    });

    auto store = open();
    // No short limit: the prompt waits for the person.
    const auto read = store->read(QStringLiteral("passcode"));
    QVERIFY(QTest::qWaitFor([&] { return read.isFinished(); }, 60000));
    // The prompt was on screen and answered.
    QVERIFY2(QTest::qWaitFor([&] { return driver.state() == QProcess::NotRunning; }, 10000),
             "no unlock prompt appeared");
    QCOMPARE(driver.exitCode(), 0);

    if (answer == Answer::password) {
        QCOMPARE(await(read), fileFirst ? std::optional(QStringLiteral("4711")) : std::nullopt);
        await(store->write(QStringLiteral("themeMode"), QStringLiteral("dark")));
        store.reset();
        auto reopened = open();
        QCOMPARE(await(reopened->read(QStringLiteral("themeMode"))), QStringLiteral("dark"));
        return;
    }
    const auto failure = storeFailure(read);
    QVERIFY(failure);
    QCOMPARE(failure->kind(), StoreError::Kind::keyringLocked);
    QVERIFY2(failure->message().contains(QLatin1String("was not unlocked")),
             qPrintable(failure->message()));
    const auto writeFailure = storeFailure(store->write(QStringLiteral("passcode"),
                                                        QStringLiteral("0000")));
    QVERIFY(writeFailure);
    QCOMPARE(writeFailure->kind(), StoreError::Kind::keyringLocked);
    store.reset();
    QCOMPARE(fileBytes(path), fileBefore);
    QCOMPARE(QFileInfo::exists(path), fileFirst);
    // Not taken for a first start: no key was made either.
    if (!fileFirst) {
        QCOMPARE(runProbe({QStringLiteral("unlock")}), QStringList{QStringLiteral("ok")});
        QCOMPARE(QProcess::execute(QStringLiteral("secret-tool"),
                                   {QStringLiteral("lookup"), QStringLiteral("application"),
                                    QStringLiteral("tessaway"), QStringLiteral("store-name"), name}),
                 1);
    }
}

QTEST_GUILESS_MAIN(TestKeyringUnlock)
#include "tst_keyring_unlock.moc"

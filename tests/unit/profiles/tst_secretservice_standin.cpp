// The store's key with a stand-in Secret Service (tests/support/secretservice_standin.cpp, on a
// private bus without gnome-keyring), for what gnome-keyring does not do:
// - it offers only the "plain" session: the encrypted session is asked for first; only "not
//   supported" makes the key travel plain, and then as the same item (names, label, Base64
//   text/plain) as with gnome-keyring. Any other refusal is "no Secret Service".
// - it leaves the bus while its unlock prompt is up: the store does not wait for ever, it
//   reports the keyring as still locked.
// - it answers the encrypted session with a public value outside [2, p - 2], which makes a
//   shared secret anybody can compute: the session is closed, nothing is read or written.

#include "support/storetest.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tessaway;
using namespace tessaway::test;

namespace {

QString standIn()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/secretservice_standin");
}

QString sessionScript()
{
    return QStringLiteral(TESSAWAY_SCRIPTS_DIR "/private-session.sh");
}

} // namespace

class TestSecretServiceStandIn : public QObject
{
    Q_OBJECT

private slots:
    void onlyNotSupportedFallsBack_data();
    void onlyNotSupportedFallsBack();
    void serviceGoneDuringPrompt();
    void knownSharedSecretRefused_data();
    void knownSharedSecretRefused();
};

void TestSecretServiceStandIn::onlyNotSupportedFallsBack_data()
{
    QTest::addColumn<QStringList>("serviceOptions");
    QTest::addColumn<bool>("fallsBack");
    QTest::newRow("algorithm not supported") << QStringList{} << true;
    QTest::newRow("session refused otherwise") << QStringList{QStringLiteral("--refuse-failed")} << false;
}

void TestSecretServiceStandIn::onlyNotSupportedFallsBack()
{
    QFETCH(QStringList, serviceOptions);
    QFETCH(bool, fallsBack);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.store"));
    // Two runs: the first makes the key (read: none, write: ok), the second reads it back.
    const QString probeRun = QStringLiteral("'%1' read '%2' passcode").arg(probePath(), path);
    const QStringList lines = runProbe(
        QStringList{QStringLiteral("--no-keyring"), QStringLiteral("--"), standIn()}
            + serviceOptions + QStringList{probeRun + QStringLiteral("; ") + probeRun},
        sessionScript());
    QStringList service, probe;
    for (const QString &line : lines)
        (line.startsWith(QLatin1String("service: ")) ? service : probe) << line;

    const QString refused = QStringLiteral("service: open dh-ietf1024-sha256-aes128-cbc-pkcs7 refused");
    QVERIFY2(service.value(0) == refused, qPrintable(service.join(u'\n')));
    if (!fallsBack) {
        QCOMPARE(probe.size(), 4);
        for (const QString &line : probe)
            QVERIFY2(line.startsWith(QStringLiteral("error %1 No Secret Service").arg(int(StoreError::Kind::noSecretService))),
                     qPrintable(line));
        QVERIFY2(!service.contains(QStringLiteral("service: open plain")), qPrintable(service.join(u'\n')));
        QVERIFY(!QFile::exists(path));
        return;
    }

    QCOMPARE(probe, (QStringList{QStringLiteral("none"), QStringLiteral("ok"),
                                 QStringLiteral("value written by the probe"), QStringLiteral("ok")}));
    // Every session: the encrypted one asked for, refused, then the plain one.
    QStringList opens = service.filter(QStringLiteral("service: open "));
    QVERIFY(opens.size() >= 4);
    for (int i = 0; i < opens.size(); ++i)
        QCOMPARE(opens[i], i % 2 == 0 ? refused : QStringLiteral("service: open plain"));
    // One item made, as with gnome-keyring, its value the key's Base64 text, no parameters.
    const QStringList created = service.filter(QStringLiteral("service: create "));
    QCOMPARE(created.size(), 1);
    static const QRegularExpression item(QStringLiteral(
        "^service: create \"Tessaway settings key \\(settings\\)\" application=tessaway "
        "store-name=settings xdg:schema=com\\.brannox\\.demo\\.StoreKey text/plain parameters 0 "
        "value (\\S+) replace yes$"));
    const auto match = item.match(created[0]);
    QVERIFY2(match.hasMatch(), qPrintable(created[0]));
    QCOMPARE(QByteArray::fromBase64(match.captured(1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors).size(),
             int(FileKey::size));
    QCOMPARE(service.filter(QStringLiteral("unexpected")), QStringList());
}

void TestSecretServiceStandIn::serviceGoneDuringPrompt()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.store"));
    const QStringList lines = runProbe(
        {QStringLiteral("--no-keyring"), QStringLiteral("--"), standIn(),
         QStringLiteral("--locked-then-gone"),
         QStringLiteral("'%1' read '%2' passcode").arg(probePath(), path)},
        sessionScript());
    QVERIFY2(lines.contains(QStringLiteral("service: prompt shown, leaving")), qPrintable(lines.join(u'\n')));
    const QStringList probe = lines.filter(QRegularExpression(QStringLiteral("^(?!service: )")));
    // The read and the write after it: the same failure.
    QCOMPARE(probe.size(), 2);
    QCOMPARE(probe[1], probe[0]);
    QVERIFY2(probe[0].startsWith(QStringLiteral("error %1 The keyring \"Login\" that holds the key of "
                                                "the encrypted settings is locked, and it was not unlocked")
                                     .arg(int(StoreError::Kind::keyringLocked))),
             qPrintable(probe[0]));
    QVERIFY(!QFile::exists(path));
}
void TestSecretServiceStandIn::knownSharedSecretRefused_data()
{
    QTest::addColumn<QString>("peer");
    for (const char *peer : {"0", "1", "p-1", "p"})
        QTest::newRow(peer) << QString::fromLatin1(peer);
}

void TestSecretServiceStandIn::knownSharedSecretRefused()
{
    QFETCH(QString, peer);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.store"));
    const QStringList lines = runProbe(
        {QStringLiteral("--no-keyring"), QStringLiteral("--"), standIn(), QStringLiteral("--peer=") + peer,
         QStringLiteral("'%1' read '%2' passcode").arg(probePath(), path)},
        sessionScript());
    QStringList service, probe;
    for (const QString &line : lines)
        (line.startsWith(QLatin1String("service: ")) ? service : probe) << line;
    // The read and the write after it: each session opened is closed at once, and nothing else
    // is asked of the service.
    QCOMPARE(probe.size(), 2);
    for (const QString &line : probe)
        QVERIFY2(line.startsWith(QStringLiteral("error %1 The keyring answered with an unusable key for an encrypted session.")
                                     .arg(int(StoreError::Kind::keyringFailure))),
                 qPrintable(line));
    const QStringList opens = service.filter(QStringLiteral("service: open "));
    QCOMPARE(service.filter(QStringLiteral("service: close ")).size(), opens.size());
    QCOMPARE(service.size(), 2 * opens.size());
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestSecretServiceStandIn)
#include "tst_secretservice_standin.moc"

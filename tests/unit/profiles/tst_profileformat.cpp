// The stored profile list across the format's one addition: a profile may name its gateway's
// protocol ("protocol") and its local endpoint may hold a soft token's secret ("tokenSecret"),
// each written only when set. A list written before reads unchanged and is written back byte
// for byte; a list with the new members is read by the previous reader (unknown members are
// ignored there), which keeps every other member. Also the HOTP counter's update of a stored
// secret.
#include "previous/profile_previous.h"
#include "profiles/error.h"
#include "profiles/profile.h"
#include "profiles/tokensecret.h"

#include <QtTest>

using namespace tessaway;

namespace {

// Every member set, of both kinds of endpoints, in the previous format's terms.
template<class P, class E>
P filled(const char *id, bool withLists)
{
    P p;
    p.id = QString::fromLatin1(id);
    p.name = QStringLiteral("Büro «VPN»");
    p.connected = true;
    p.logLevel = QStringLiteral("Debug");
    p.logPath = QStringLiteral("/tmp/x.log");
    p.lastErr = QStringLiteral("The gateway ended the session.");
    if (withLists) {
        E local;
        local.username = QStringLiteral("alice");
        local.password = QStringLiteral("pässword");
        local.group = QStringLiteral("staff");
        local.caCert = QStringLiteral("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
        local.cert = QStringLiteral("AAEC");
        local.secretKey = QStringLiteral("me.p12");
        local.insecureSkipVerify = true;
        local.ciscoCompat = false;
        local.dtls = false;
        local.routes = QStringLiteral("10.0.0.0/8");
        p.local = std::make_shared<E>(local);
        E remote;
        remote.host = QStringLiteral("vpn.example.test:4443");
        remote.cert = QStringLiteral("4a:b3");
        remote.otp = true;
        // Flags as reading gives them, so that the text can come back byte for byte.
        E second;
        for (E *e : {&remote, &second}) {
            e->insecureSkipVerify = false;
            e->ciscoCompat = true;
            e->dtls = true;
        }
        p.remotes = std::make_shared<std::vector<E>>(std::vector<E>{remote, second});
    }
    return p;
}

} // namespace

class TestProfileFormat : public QObject {
    Q_OBJECT

private slots:
    void previousFileReadAndWrittenBackUnchanged()
    {
        namespace prev = tessaway::previous;
        prev::ProfileList before{std::make_shared<prev::Profile>(filled<prev::Profile, prev::EndpointConfig>("a", true)),
                                 std::make_shared<prev::Profile>(filled<prev::Profile, prev::EndpointConfig>("b", false))};
        const std::string text = prev::profilesToText(before);

        const ProfileList read = profilesFromText(text);
        QCOMPARE(read.size(), size_t(2));
        for (const ProfilePtr &p : read) {
            QCOMPARE(p->protocol, OptText());
            if (p->local)
                QCOMPARE(p->local->tokenSecret, OptText());
        }
        QCOMPARE(read[0]->local->password, OptText(QStringLiteral("pässword")));
        QCOMPARE(read[0]->remotes->size(), size_t(2));
        QCOMPARE(QString::fromStdString(profilesToText(read)), QString::fromStdString(text));
    }

    void newFileReadByThePreviousReader()
    {
        namespace prev = tessaway::previous;
        Profile withMembers = filled<Profile, EndpointConfig>("a", true);
        withMembers.protocol = QStringLiteral("gp");
        withMembers.local->tokenSecret = QStringLiteral("otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=3");
        ProfileList list{std::make_shared<Profile>(withMembers),
                         std::make_shared<Profile>(filled<Profile, EndpointConfig>("b", false))};
        list[1]->protocol = QStringLiteral("fortinet");
        const std::string text = profilesToText(list);
        QVERIFY(text.find("\"lastErr\":\"The gateway ended the session.\",\"protocol\":\"gp\"}") != std::string::npos);
        QVERIFY(text.find("\"routes\":\"10.0.0.0/8\",\"tokenSecret\":\"otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=3\"}")
                != std::string::npos);

        const prev::ProfileList read = prev::profilesFromText(text);
        QCOMPARE(read.size(), size_t(2));
        // The previous reader keeps all it knows and writes it as the new code writes the same
        // profiles without the two members.
        for (const ProfilePtr &p : list) {
            p->protocol.reset();
            if (p->local)
                p->local->tokenSecret.reset();
        }
        QCOMPARE(QString::fromStdString(prev::profilesToText(read)), QString::fromStdString(profilesToText(list)));
    }

    void newMembersRoundTrip()
    {
        Profile p = filled<Profile, EndpointConfig>("a", true);
        p.protocol = QStringLiteral("pulse");
        p.local->tokenSecret = QStringLiteral("JBSWY3DPEHPK3PXP");
        const ProfileList read = profilesFromText(profilesToText({std::make_shared<Profile>(p)}));
        QCOMPARE(read[0]->protocol, p.protocol);
        QCOMPARE(read[0]->local->tokenSecret, p.local->tokenSecret);
        // Null reads as none; another type fails like every member's.
        const Profile nulls = Profile::fromJson(Json::parse("{\"protocol\":null,\"local\":{\"tokenSecret\":null}}"));
        QCOMPARE(nulls.protocol, OptText());
        QCOMPARE(nulls.local->tokenSecret, OptText());
        QVERIFY_THROWS_EXCEPTION(Error, profilesFromText("[{\"protocol\":7}]"));
        QVERIFY_THROWS_EXCEPTION(Error, profilesFromText("[{\"local\":{\"tokenSecret\":true}}]"));
        // The protocol is one of the settings copySettingsFrom takes.
        Profile target;
        target.copySettingsFrom(p);
        QCOMPARE(target.protocol, p.protocol);
    }

    void hotpCounter_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<quint64>("counter");
        QTest::addColumn<QString>("expected"); // "" for no change
        QTest::newRow("moves on") << "otpauth://hotp/A:b?secret=JBSWY3DPEHPK3PXP&counter=0&issuer=A" << quint64(1)
                                  << "otpauth://hotp/A:b?secret=JBSWY3DPEHPK3PXP&counter=1&issuer=A";
        QTest::newRow("counter first, capitals") << "OTPAUTH://HOTP/x?Counter=9&secret=JBSWY3DPEHPK3PXP" << quint64(12)
                                                 << "OTPAUTH://HOTP/x?Counter=12&secret=JBSWY3DPEHPK3PXP";
        QTest::newRow("never back") << "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=5" << quint64(5) << "";
        QTest::newRow("never back, below") << "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=5" << quint64(2) << "";
        QTest::newRow("totp") << "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP" << quint64(1) << "";
        QTest::newRow("bare base32") << "JBSWY3DPEHPK3PXP" << quint64(1) << "";
        QTest::newRow("no counter") << "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP" << quint64(1) << "";
        QTest::newRow("a longer name ending in counter") << "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&mycounter=1&counter=2"
                                                         << quint64(3) << "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&mycounter=1&counter=3";
    }
    void hotpCounter()
    {
        QFETCH(QString, secret);
        QFETCH(quint64, counter);
        QFETCH(QString, expected);
        QCOMPARE(withHotpCounter(secret, counter).value_or(QString()), expected);
    }

    // A token secret checked as it is typed, by the rules the engine reads it with: a few words
    // on what is wrong ("" for a secret the engine takes, and for empty), never the text itself.
    void tokenSecretProblem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("problem"); // a part of the message, "" for none
        const auto row = [](const char *name, const char *text, const char *problem) {
            QTest::newRow(name) << QString::fromUtf8(text) << QString::fromUtf8(problem);
        };
        row("empty (keeps the stored one)", "", "");
        row("base32", "JBSWY3DPEHPK3PXP", "");
        row("base32 grouped, lower case, padded", " jbsw y3dp-ehpk 3pxp ge== ", "");
        row("totp address", "otpauth://totp/ACME:alice@acme.test?secret=JBSWY3DPEHPK3PXP&issuer=ACME", "");
        row("totp address, SHA256, its defaults", "OTPAUTH://TOTP/x?SECRET=jbswy3dpehpk3pxp&algorithm=sha256&digits=6&period=30", "");
        row("percent-encoded secret", "otpauth://totp/A%20B?secret=JBSW%59%33DPEHPK3PXP", "");
        row("hotp address", "otpauth://hotp/ACME:bob?secret=JBSWY3DPEHPK3PXP&counter=41", "");
        row("words", "hello world!!", "Not base32");
        row("a digit outside base32", "JBSWY3DPEHPK3PX1", "Not base32");
        row("text after padding", "JBSWY3DP==EHPK", "Not base32");
        row("cut short", "JBSWY3DPE", "cut short");
        row("padding alone", "====", "cut short");
        row("another type", "otpauth://steam/x?secret=JBSWY3DPEHPK3PXP", "otpauth://totp or otpauth://hotp");
        row("no query", "otpauth://totp/x", "no secret");
        row("no secret", "otpauth://totp/x?issuer=ACME", "no secret");
        row("secret not base32", "otpauth://totp/x?secret=hello%20world!!", "secret is not base32");
        row("algorithm", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", "SHA1, SHA256 or SHA512");
        row("digits", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=8", "6-digit");
        row("period", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=60", "30 seconds");
        row("counter not a number", "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=-1", "whole number");
        row("counter too large", "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=18446744073709551616", "whole number");
        row("hotp without counter", "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP", "needs its counter");
    }
    void tokenSecretProblem()
    {
        QFETCH(QString, text);
        QFETCH(QString, problem);
        const QString got = tessaway::tokenSecretProblem(text);
        if (problem.isEmpty()) {
            QCOMPARE(got, QString());
            return;
        }
        QVERIFY2(got.contains(problem), qPrintable(got));
        // Never the secret, nor a piece of it long enough to tell.
        QVERIFY2(!got.contains(text.trimmed()), qPrintable(got));
        for (const QString &piece : {QStringLiteral("JBSWY3DP"), QStringLiteral("hello"), QStringLiteral("world")})
            QVERIFY2(!got.contains(piece, Qt::CaseInsensitive), qPrintable(got));
    }
};

QTEST_GUILESS_MAIN(TestProfileFormat)
#include "tst_profileformat.moc"

// A profile's token secret as the engine reads it: bare base32 or an otpauth:// address, into
// the token text libopenconnect computes codes from; everything it cannot compute is refused
// with a sentence that never quotes the secret. Also the connect request's protocol member.
#include "request.h"
#include "token.h"

#include <QtTest>

using namespace tessaway::corlith;

// read() follows a secret from parseTokenSecret to libraryText() and, for hotp, back through
// counterOfLibraryText; refused() takes the texts that must throw Failure instead. The last two
// tests cover reading a counter alone and how parseRequest treats the optional members.
class TestTokenSecret : public QObject {
    Q_OBJECT

private slots:
    void read_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("libraryText");
        QTest::addColumn<bool>("hotp");
        const auto row = [](const char *name, const char *text, const char *library, bool hotp = false) {
            QTest::newRow(name) << text << library << hotp;
        };
        row("base32", "JBFHX9CSUMMI2IFV", "base32:JBFHX9CSUMMI2IFV");
        // Spaces and hyphens go and letters become capitals, which leaves 18 characters. Base32
        // comes in groups of 8, so six "=" fill it up to 24, whatever padding was typed.
        row("base32 grouped, lower case, padded", " jbsw y3dp-ehpk 3pxp ge== ", "base32:JBFHX9CSUMMI2IFVGE======");
        row("totp address", "otpauth://totp/ACME:alice@acme.test?secret=JBFHX9CSUMMI2IFV&issuer=ACME",
            "base32:JBFHX9CSUMMI2IFV");
        // Values equal to the defaults leave no trace: the result is the same as for the address
        // without them.
        row("totp address, its defaults given", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=6&period=30&algorithm=SHA1",
            "base32:JBFHX9CSUMMI2IFV");
        // The algorithm turns into a prefix before "base32:". It is given before the secret here,
        // so the order of the parameters must not matter.
        row("totp address, SHA256", "otpauth://totp/x?algorithm=sha256&secret=jbakq3syrdoz7pza", "sha256:base32:JBFHX9CSUMMI2IFV");
        row("totp address, SHA512", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA512", "sha512:base32:JBFHX9CSUMMI2IFV");
        row("scheme and type in capitals", "OTPAUTH://TOTP/x?SECRET=JBFHX9CSUMMI2IFV", "base32:JBFHX9CSUMMI2IFV");
        // %59 is "Y" and %33 is "3": the secret has to be percent-decoded before it is checked as
        // base32.
        row("percent-encoded secret", "otpauth://totp/A%20B?secret=JBSW%59%33DPEHPK3PXP", "base32:JBFHX9CSUMMI2IFV");
        row("hotp address", "otpauth://hotp/ACME:bob?secret=JBFHX9CSUMMI2IFV&counter=41", "base32:JBFHX9CSUMMI2IFV,41", true);
        // 2^64 - 1, the largest uint64_t. A parse through a signed or floating-point type would
        // lose it; one more is refused in the table below.
        row("hotp address, large counter", "otpauth://hotp/x?counter=18446744073709551615&secret=JBFHX9CSUMMI2IFV",
            "base32:JBFHX9CSUMMI2IFV,18446744073709551615", true);
    }
    void read()
    {
        QFETCH(QString, text);
        QFETCH(QString, libraryText);
        QFETCH(bool, hotp);
        const TokenSecret t = parseTokenSecret(text.toStdString());
        QCOMPARE(QString::fromStdString(t.libraryText()), libraryText);
        QCOMPARE(t.kind == TokenSecret::Kind::Hotp, hotp);
        // The counter written after the comma must read back as the same number. Totp texts have
        // no comma and so no counter to compare.
        if (hotp)
            QCOMPARE(counterOfLibraryText(t.libraryText()), std::optional<uint64_t>(t.counter));
    }

    void refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, const char *text, const char *expected) {
            QTest::newRow(name) << text << expected;
        };
        row("empty", "", "empty or cut short");
        // The last character is the digit 1, which the base32 alphabet (A to Z, 2 to 7) does not
        // have.
        row("not base32", "JBSWY3DPEHPK3PX1", "neither base32 text");
        row("text after padding", "JBSWY3DP==EHPK", "neither base32 text");
        // Nine characters: the first eight make 5 whole bytes, and the ninth adds only 5 bits, too
        // few for another byte.
        row("cut short", "JBSWY3DPE", "empty or cut short");
        row("another type", "otpauth://steam/x?secret=JBFHX9CSUMMI2IFV", "must be of type totp or hotp");
        row("no parameters", "otpauth://totp/x", "holds no secret");
        row("no secret", "otpauth://totp/x?issuer=ACME", "holds no secret");
        row("8 digits", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8", "only tokens of 6-digit codes");
        row("60 seconds", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=60", "every 30 seconds");
        row("MD5", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=MD5", "none of SHA1, SHA256, SHA512");
        row("hotp without counter", "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV", "must give its counter");
        // A minus sign must be refused, not wrapped round to a huge unsigned counter.
        row("hotp counter not a number", "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=-1", "not a whole number");
        row("hotp counter too large", "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=18446744073709551616", "not a whole number");
        row("bad secret in an address", "otpauth://totp/x?secret=JBSWY3DP!!", "neither base32 text");
    }
    void refused()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        try {
            parseTokenSecret(text.toStdString());
            QFAIL("accepted");
        } catch (const Failure &f) {
            const QString message = QString::fromUtf8(f.what());
            QVERIFY2(message.startsWith(QLatin1String("The token secret of the profile is not valid: ")), f.what());
            QVERIFY2(message.contains(expected), f.what());
            // Where a row's text carries a secret, it begins with these four letters, so finding
            // them in the message would mean that the secret was quoted. A new row needs the same
            // beginning to be covered.
            QVERIFY2(!message.contains(QLatin1String("JBSW")), f.what());
        }
    }

    void counterFromLibrary()
    {
        QCOMPARE(counterOfLibraryText("base32:JBFHX9CSUMMI2IFV,7"), std::optional<uint64_t>(7));
        // No counter is nullopt, not 0, since 0 would be a counter of its own.
        QCOMPARE(counterOfLibraryText("base32:JBFHX9CSUMMI2IFV"), std::nullopt);
        QCOMPARE(counterOfLibraryText("base32:JBFHX9CSUMMI2IFV,x"), std::nullopt);
    }

    // The connect request names libopenconnect's protocols; absent or empty is AnyConnect.
    void requestProtocol()
    {
        // The member is pasted in straight after the host's value, so it must bring its own
        // leading comma; "" leaves the host alone in the object.
        const auto parse = [](const std::string &member) {
            return parseRequest(("{\"host\":\"vpn.example.test\"" + member + "}").c_str());
        };
        QCOMPARE(QString::fromStdString(parse("").protocol), QStringLiteral("anyconnect"));
        QCOMPARE(QString::fromStdString(parse(",\"protocol\":null").protocol), QStringLiteral("anyconnect"));
        QCOMPARE(QString::fromStdString(parse(",\"protocol\":\"\"").protocol), QStringLiteral("anyconnect"));
        QCOMPARE(QString::fromStdString(parse(",\"protocol\":\"fortinet\"").protocol), QStringLiteral("fortinet"));
        QVERIFY_THROWS_EXCEPTION(Failure, parse(",\"protocol\":\"ssh\""));
        // An empty secret counts as none, while a given one stays as typed: parseRequest does not
        // put "base32:" before it.
        QVERIFY(!parse(",\"tokenSecret\":\"\"").tokenSecret);
        QCOMPARE(parse(",\"tokenSecret\":\"JBFHX9CSUMMI2IFV\"").tokenSecret, std::optional<std::string>("JBFHX9CSUMMI2IFV"));
    }
};

QTEST_GUILESS_MAIN(TestTokenSecret)
#include "tst_tokensecret.moc"

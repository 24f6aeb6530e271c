/*
 * Checks what goes to and from the native engine as bytes: the JSON built from a profile and a
 * device description, the strict UTF-8 rule for text the engine returns, and the buffer in which
 * text is handed over. The table-driven tests call the conversion functions directly and need no
 * engine. The last test runs the same request through a connect worker against the fake engine,
 * which records the bytes it received and holds the call until told to finish.
 */
#include "engine/connectrequest.h"
#include "engine/connectworker.h"
#include "engine/nativevpnbindings.h"
#include "fakes/testengine.h"
#include "profiles/error.h"

#include <QSignalSpy>
#include <QtTest>

#include <cstring>

using namespace tessaway;

namespace {

// The `tail` of the expected texts and the last test's expected bytes spell these members out
// again, so a change here must be made there too.
const char *const kDevice = R"({"computerName":"pc-1","deviceType":"windows"})";

} // namespace

class TestConnectRequest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row, so requests and calls
    // recorded by the fake engine never carry over. The last test relies on that when it expects
    // exactly one of each.
    void init() { testengine::reset(); }

    void request_data();
    void request();
    void strictUtf8_data();
    void strictUtf8();
    void handedOverTextIsTerminatedCopy();
    void rawUtf8BytesReachEngine();
};

// Each expected text is the whole request in compact form. Unset values mostly appear as null
// rather than being left out, while protocol and token secret are left out when unset.
void TestConnectRequest::request_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<bool>("clearLocalFlags"); // local flags none, as no reading leaves them
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");

    const QString device = QString::fromLatin1(kDevice);
    // The end shared by most expected texts. It has no opening brace because the device members
    // are appended to the same object as the profile's.
    const QString tail = QStringLiteral(R"("computerName":"pc-1","deviceType":"windows"})");

    // Without a local endpoint its values are all null, yet `noDtls` is true: DTLS is not offered
    // when nothing asks for it.
    QTest::newRow("no local endpoint, no remotes, no log settings")
        << QStringLiteral("{}") << false << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":null,)"
               R"("ciscoCompat":null,"noDtls":true,"routes":null,"host":null,"serverCert":null,)"
               R"("secretKey":null,)") + tail;
    // A local endpoint whose dtls flag is unset counts as DTLS on, so `noDtls` is false, unlike
    // the row above. The two other cleared flags go out as null.
    QTest::newRow("local dtls missing")
        << QStringLiteral(R"({"local":{},"remotes":[]})") << true << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":null,)"
               R"("ciscoCompat":null,"noDtls":false,"routes":null,"host":null,"serverCert":null,)"
               R"("secretKey":null,)") + tail;
    // `noDtls` is the inverse of the profile's flag: dtls false gives true. The other two flags
    // are absent from this profile but not cleared, so they show the values reading fills in:
    // false and true.
    QTest::newRow("local dtls false, empty remotes")
        << QStringLiteral(R"({"local":{"dtls":false},"remotes":[]})") << false << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":false,)"
               R"("ciscoCompat":true,"noDtls":true,"routes":null,"host":null,"serverCert":null,)"
               R"("secretKey":null,)") + tail;
    // Only the first remote counts, even when it is empty: `host` stays null instead of falling
    // back to "second".
    QTest::newRow("first remote without members")
        << QStringLiteral(R"({"local":{"dtls":true},"remotes":[{},{"host":"second"}]})")
        << false << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":false,)"
               R"("ciscoCompat":true,"noDtls":false,"routes":null,"host":null,"serverCert":null,)"
               R"("secretKey":null,)") + tail;
    // Everything set; profile members the engine does not take (otp, id, name, type,
    // connected, lastErr, later remotes) stay out. Device members follow in their own order.
    QTest::newRow("full")
        << QStringLiteral(
               R"({"id":"i","type":"openconnect","name":"n","connected":true,"logLevel":"Debug",)"
               R"("logPath":"/var/log/e.log","lastErr":"old","local":{"host":"lh","username":"u",)"
               R"("password":"p","group":"g","caCert":"CA","cert":"QkFTRTY0","secretKey":"c.p12",)"
               R"("insecureSkipVerify":true,"ciscoCompat":false,"dtls":true,"otp":true,)"
               R"("routes":"10.0.0.0/8"},"remotes":[{"host":"gw:443","cert":"AA:BB",)"
               R"("secretKey":"123456","otp":true,"username":"x"},{"host":"other"}]})")
        << false
        << QStringLiteral(R"({"computerName":"pc-1","deviceType":"windows",)"
                          R"("platformVersion":"23H2","uniqueId":"abc"})")
        << QStringLiteral(
               R"({"logLevel":"Debug","logPath":"/var/log/e.log","username":"u","password":"p",)"
               R"("group":"g","certificate":"QkFTRTY0","certKey":"c.p12","caCert":"CA",)"
               R"("insecureSkipVerify":true,"ciscoCompat":false,"noDtls":false,)"
               R"("routes":"10.0.0.0/8","host":"gw:443","serverCert":"AA:BB",)"
               R"("secretKey":"123456","computerName":"pc-1","deviceType":"windows",)"
               R"("platformVersion":"23H2","uniqueId":"abc"})");
    // A protocol and a token secret, when set, follow the one-time password; empty ones are
    // not sent, and no local endpoint sends no token.
    QTest::newRow("protocol and token")
        << QStringLiteral(R"({"protocol":"gp","local":{"dtls":true,"tokenSecret":"JBSWY3DPEHPK3PXP"},"remotes":[{"host":"gw"}]})")
        << false << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":false,)"
               R"("ciscoCompat":true,"noDtls":false,"routes":null,"host":"gw","serverCert":null,)"
               R"("secretKey":null,"protocol":"gp","tokenSecret":"JBSWY3DPEHPK3PXP",)") + tail;
    QTest::newRow("empty protocol and token")
        << QStringLiteral(R"({"protocol":"","local":{"dtls":true,"tokenSecret":""}})")
        << false << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":false,)"
               R"("ciscoCompat":true,"noDtls":false,"routes":null,"host":null,"serverCert":null,)"
               R"("secretKey":null,)") + tail;
    // The protocol belongs to the profile itself, so it is sent even when there is no local
    // endpoint.
    QTest::newRow("protocol, no local endpoint")
        << QStringLiteral(R"({"protocol":"fortinet"})") << false << device
        << QStringLiteral(
               R"({"logLevel":"Info","logPath":"","username":null,"password":null,"group":null,)"
               R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":null,)"
               R"("ciscoCompat":null,"noDtls":true,"routes":null,"host":null,"serverCert":null,)"
               R"("secretKey":null,"protocol":"fortinet",)") + tail;
}

void TestConnectRequest::request()
{
    QFETCH(QString, profile);
    QFETCH(bool, clearLocalFlags);
    QFETCH(QString, device);
    QFETCH(QString, expected);

    Profile p = Profile::fromJson(Json::parse(profile.toStdString()));
    // Rows that set this must have a "local" object in their profile, since `p.local` is
    // dereferenced here.
    if (clearLocalFlags) {
        p.local->insecureSkipVerify.reset();
        p.local->ciscoCompat.reset();
        p.local->dtls.reset();
    }
    const Json request = buildConnectRequest(p, Json::parse(device.toStdString()));
    // Comparing the dumped text rather than parsed objects makes member order, and null as opposed
    // to a missing member, part of the check.
    QCOMPARE(QString::fromStdString(request.dump()), expected);
}

void TestConnectRequest::strictUtf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");

    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("ascii") << QByteArray("Closed by peer") << true;
    QTest::newRow("2/3/4-byte") << QByteArray("\xC3\xA4 \xE2\x9C\x93 \xF0\x9F\x98\x80") << true;
    // The first and last code points around each length boundary and the surrogate gap: U+0080,
    // U+07FF, U+0800, U+D7FF, U+E000, U+10000 and U+10FFFF.
    QTest::newRow("edges") << QByteArray("\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
                                         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")
                           << true;
    // Overlong forms spell a code point in more bytes than it needs: C0 AF would decode to 2F, a
    // plain slash. The 3-byte and 4-byte rows below encode U+07FF and U+FFFF, each just under the
    // minimum for its length.
    QTest::newRow("overlong 2-byte") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("overlong C1") << QByteArray("\xC1\xBF") << false;
    QTest::newRow("overlong 3-byte") << QByteArray("\xE0\x9F\xBF") << false;
    QTest::newRow("overlong 4-byte") << QByteArray("\xF0\x8F\xBF\xBF") << false;
    // ED A0 80 and ED BF BF would be U+D800 and U+DFFF, the two ends of the surrogate range, which
    // UTF-8 excludes.
    QTest::newRow("surrogate high") << QByteArray("\xED\xA0\x80") << false;
    QTest::newRow("surrogate low") << QByteArray("\xED\xBF\xBF") << false;
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    QTest::newRow("F5 lead") << QByteArray("\xF5\x80\x80\x80") << false;
    QTest::newRow("FF") << QByteArray("a\xFF") << false;
    QTest::newRow("stray continuation") << QByteArray("a\x80z") << false;
    QTest::newRow("truncated 2 at end") << QByteArray("a\xC3") << false;
    QTest::newRow("truncated 3 at end") << QByteArray("\xE2\x9C") << false;
    // The fourth byte is missing but text goes on, so the check must notice that `z` is no
    // continuation byte, not just that the input ran out.
    QTest::newRow("truncated 4 inside") << QByteArray("\xF0\x9F\x98z") << false;
    QTest::newRow("latin-1 text") << QByteArray("Gr\xFC\xDF") << false;
}

void TestConnectRequest::strictUtf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QCOMPARE(isStrictUtf8(std::string_view(bytes.constData(), size_t(bytes.size()))), valid);

    // The engine-text reader goes by the same rule and never substitutes characters.
    if (valid) {
        // The reader gets only a pointer, so it depends on the terminator QByteArray keeps after
        // its data. Converting back to the same bytes shows nothing was lost.
        QCOMPARE(readEngineText(bytes.constData(), "vpnStatus").toUtf8(), bytes);
    } else {
        QVERIFY_THROWS_EXCEPTION(Error, readEngineText(bytes.constData(), "vpnStatus"));
    }
}

void TestConnectRequest::handedOverTextIsTerminatedCopy()
{
    const std::string text = "{\"a\":\"\xC3\xA4\"}";
    char *buffer = handOverText(text);
    QVERIFY(buffer != text.data());
    // The length is 10 bytes for 9 characters, as ä takes two. `strlen` finding exactly that
    // proves the terminator is in place.
    QCOMPARE(std::strlen(buffer), text.size());
    QCOMPARE(QByteArray(buffer), QByteArray::fromStdString(text));
    // Freeing with `free` requires the buffer to come from the malloc family, not from `new`.
    std::free(buffer); // the engine would own it; here the test does
}

void TestConnectRequest::rawUtf8BytesReachEngine()
{
    Profile p = Profile::create(QStringLiteral("n"), QStringLiteral("gätewäy.example:443"));
    p.local->password = QStringLiteral("pässwörd ✓ \"q\"");
    const Json request = buildConnectRequest(p, Json::parse(kDevice));

    ResultPort port;
    QSignalSpy spy(&port, &ResultPort::received);
    startConnectWorker(request, 7, port.sender());
    // The request is read only once the fake engine reports a blocked call; reading it straight
    // after starting the worker could find nothing yet.
    QVERIFY(testengine::waitBlocked(1));

    const QList<QByteArray> requests = testengine::requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray expected =
        R"({"logLevel":"Info","logPath":"","username":null,"password":"p)"
        "\xC3\xA4" "ssw" "\xC3\xB6" "rd " "\xE2\x9C\x93" R"( \"q\"","group":null,)"
        R"("certificate":null,"certKey":null,"caCert":null,"insecureSkipVerify":false,)"
        R"("ciscoCompat":true,"noDtls":false,"routes":null,"host":"g)" "\xC3\xA4" "tew"
        "\xC3\xA4" R"(y.example:443","serverCert":null,"secretKey":null,)"
        R"("computerName":"pc-1","deviceType":"windows"})";
    QCOMPARE(requests.first(), expected);
    QCOMPARE(testengine::calls(), QStringList{QStringLiteral("vpnConnect")});

    QCOMPARE(testengine::finishOldest(QByteArray("")), 1);
    // The result arrives as a signal, so the check retries while events are processed. Waiting
    // also keeps `port` alive until the worker's result has come in.
    QTRY_COMPARE(spy.size(), 1);
}

QTEST_GUILESS_MAIN(TestConnectRequest)
#include "tst_connectrequest.moc"

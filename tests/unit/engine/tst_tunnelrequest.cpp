// The tunnel request: what the login step hands to the tunnel step (in the system service, as
// root). It survives its own round trip; everything else is refused with a sentence naming the
// fault: too large, not a JSON object, unknown members, wrong types, texts too long or with
// control characters, members out of their form.
#include "tunnelrequest.h"

#include <QtTest>

#include <nlohmann/json.hpp>

using namespace tessaway::corlith;
using Json = nlohmann::json;

namespace {

// The accepted request that most rows start from. They change one member each, so the fault
// reported can be pinned to that member.
Json valid()
{
    // nlohmann::json makes an object of this list because each inner list is a pair that starts
    // with a string; one entry of another shape would turn the whole into an array.
    return {{"logLevel", "Debug"},
            {"gateway", "vpn.example.test"},
            {"url", "https://vpn.example.test:4443/"},
            {"address", "192.0.2.1"},
            {"serverCert", "pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
            {"cookie", "0123456789ABCDEF0123456789abcdef"},
            {"noDtls", true},
            {"ciscoCompat", false},
            {"routes", "10.1.0.0/16, 10.2.3.4"},
            {"computerName", "desk"},
            {"deviceType", "linux"}};
}

} // namespace

class TestTunnelRequest : public QObject {
    Q_OBJECT

private slots:
    void roundTrip()
    {
        const TunnelRequest t = parseTunnelRequest(valid().dump());
        QCOMPARE(QString::fromStdString(t.cookie), QStringLiteral("0123456789ABCDEF0123456789abcdef"));
        QCOMPARE(int(t.routes.size()), 2);
        QCOMPARE(QString::fromStdString(t.routes[1].text()), QStringLiteral("10.2.3.4/32"));
        QVERIFY(t.noDtls);
        const TunnelRequest again = parseTunnelRequest(tunnelRequestJson(t));
        QCOMPARE(QString::fromStdString(tunnelRequestJson(again)), QString::fromStdString(tunnelRequestJson(t)));
        // Optional members may be left out; an IPv6 gateway address is numeric too.
        Json minimal = valid();
        // What stays is gateway, url, address, serverCert and cookie.
        for (const char *k : {"logLevel", "noDtls", "ciscoCompat", "routes", "computerName", "deviceType"})
            minimal.erase(k);
        minimal["address"] = "2001:db8::1";
        QCOMPARE(QString::fromStdString(parseTunnelRequest(minimal.dump()).address), QStringLiteral("2001:db8::1"));
    }

    // Rows for refused(), which stands at the end of the class. "expected" is a part of the
    // message, not all of it.
    void refused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, const std::string &text, const char *expected) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << expected;
        };
        // Gives the text of valid() with member k replaced or added, or taken out when v is the
        // discarded value.
        const auto with = [](const char *k, const Json &v) {
            Json j = valid();
            if (v.is_discarded())
                j.erase(k);
            else
                j[k] = v;
            return j.dump();
        };
        // Marks a member to erase. A null would not do, since it is a value a member can hold in
        // JSON.
        const Json missing(Json::value_t::discarded);
        // The name alone fills the limit, so the other members push the text past it. The name is
        // also over its own 256 bytes; expecting the size message fixes that the whole text is
        // measured first.
        row("too large", with("computerName", std::string(kTunnelRequestMax, 'a')), "larger than 16384 bytes");
        row("not JSON", "{\"gateway\":", "not a JSON object");
        row("an array", "[1,2]", "not a JSON object");
        // The bytes ff and fe occur nowhere in UTF-8. The column is a QByteArray so that they
        // reach the parser unchanged.
        row("invalid UTF-8", "{\"gateway\":\"\xff\xfe\"}", "not a JSON object");
        row("unknown member", with("password", "secret"), "unknown member \"password\"");
        // The name is quoted in the message with its line break replaced by "?", which keeps the
        // message on one line.
        row("unknown member with a line break", with("a\nb", 1), "unknown member \"a?b\"");
        row("a path", with("logPath", "/etc/shadow"), "unknown member \"logPath\"");
        row("gateway missing", with("gateway", missing), "\"gateway\" is missing");
        row("cookie missing", with("cookie", missing), "\"cookie\" is missing");
        row("cookie empty", with("cookie", ""), "\"cookie\" is empty");
        row("cookie not a text", with("cookie", 12), "\"cookie\" must be a text");
        // One byte over the limit: 4097 where 4096 are allowed.
        row("cookie too long", with("cookie", std::string(kCookieMax + 1, 'c')), "\"cookie\" is longer than 4096 bytes");
        row("cookie with a line break", with("cookie", "abc\r\nX-Injected: 1"), "\"cookie\" holds control characters");
        // DEL is 0x7f, above the printable characters, so a test for codes below 0x20 alone would
        // miss it.
        row("name with DEL", with("computerName", "desk\x7f"), "\"computerName\" holds control characters");
        row("url not https", with("url", "http://vpn.example.test/"), "\"url\" is not an https URL");
        row("url too long", with("url", "https://" + std::string(kUrlMax, 'u')), "\"url\" is longer than 1024 bytes");
        row("address a name", with("address", "vpn.example.test"), "\"address\" is not a numeric");
        row("certificate a SHA-1", with("serverCert", "4ab3b1a7f6e5d4c3b2a1908172635445362718a9"), "\"serverCert\" is not a pin-sha256 hash");
        // The prefix is right, but 12 base64 characters hold 9 bytes, and a SHA-256 hash has 32.
        row("certificate cut short", with("serverCert", "pin-sha256:47DEQpj8HBSa"), "\"serverCert\" is not a pin-sha256 hash");
        row("flag not a boolean", with("noDtls", "yes"), "\"noDtls\" must be true or false");
        row("unknown log level", with("logLevel", "Verbose"), "\"logLevel\" is none of");
        row("route not a network", with("routes", "10.0.0.0/33"), "The route \"10.0.0.0/33\" is not valid");
        row("name too long", with("computerName", std::string(kTextMax + 1, 'n')), "\"computerName\" is longer than 256 bytes");
        row("protocol unknown", with("protocol", "ssh"), "\"protocol\" is not a protocol this machine speaks");
        row("protocol hidden", with("protocol", "nullppp"), "\"protocol\" is not a protocol this machine speaks");
        // Only the short name is taken: "gp" is accepted in protocols().
        row("protocol by its pretty name", with("protocol", "GlobalProtect"), "\"protocol\" is not a protocol this machine speaks");
        row("protocol not a text", with("protocol", 1), "\"protocol\" must be a text");
    }

    // The service builds tunnels for the protocols libopenconnect speaks here; AnyConnect, the
    // default, is not written, so a request reads the same on a service that knows no protocol.
    void protocols_data()
    {
        QTest::addColumn<QString>("protocol");
        for (const char *p : {"anyconnect", "gp", "pulse", "nc", "fortinet", "f5", "array"})
            QTest::newRow(p) << p;
    }
    void protocols()
    {
        QFETCH(QString, protocol);
        Json j = valid();
        j["protocol"] = protocol.toStdString();
        const TunnelRequest t = parseTunnelRequest(j.dump());
        QCOMPARE(QString::fromStdString(t.protocol), protocol);
        const Json written = Json::parse(tunnelRequestJson(t));
        // For "gp" the written text holds the member; for "anyconnect" it does not, and the next
        // check shows that reading its absence gives "anyconnect" again.
        QCOMPARE(written.contains("protocol"), protocol != QLatin1String("anyconnect"));
        QCOMPARE(QString::fromStdString(parseTunnelRequest(written.dump()).protocol), protocol);
        QCOMPARE(QString::fromStdString(parseTunnelRequest(valid().dump()).protocol), QStringLiteral("anyconnect"));
    }

    void refused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        // Only a Failure counts as a refusal; an exception of another type is not caught here.
        // QFAIL is reached when the parser returns normally.
        try {
            parseTunnelRequest(text.toStdString());
            QFAIL("accepted");
        } catch (const Failure &f) {
            QVERIFY2(QString::fromUtf8(f.what()).contains(expected), f.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestTunnelRequest)
#include "tst_tunnelrequest.moc"

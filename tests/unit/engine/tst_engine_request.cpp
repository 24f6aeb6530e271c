// The gateway address and the certificate pin as the engine takes them from a connect request:
// anything that cannot name a gateway is refused before the network, with the row's name and
// the value it holds.
#include "request.h"

#include <QtTest>

using namespace tessaway::corlith;

// Both tests turn a thrown Failure into its text and a normal return into an empty string. The
// table calls checkGatewayAddress directly; requestNamesTheRow goes through parseRequest, which
// shows that parsing applies the same check.
class TestEngineRequest : public QObject {
    Q_OBJECT

private slots:
    void gatewayAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("refusal"); // "" when taken
        // The host doubles as the row's name. Leaving the refusal out means the address must be
        // accepted.
        const auto row = [](const char *host, const char *refusal = "") { QTest::newRow(host) << host << refusal; };
        row("vpn.example.com");
        row("vpn.example.com:8443");
        row("https://vpn.example.com:8443/x");
        row("HTTPS://vpn.example.com/group?x=1");
        row("vpn.example.com.");
        row("192.0.2.1:443");
        row("[2001:db8::1]:443");
        // Without brackets the last group must not be read as a port: this is an address ending in
        // ::1, not a host with port 1.
        row("2001:db8::1");
        row("localhost");
        row("xn--bcher-kva.example");
        row("not a host!!", "The Gateway \"not a host!!\" is not a host name or address");
        row("vpn..bad host:99999", "The Gateway \"vpn..bad host:99999\" is not a host name or address");
        row("vpn.example.com:99999", "has the port 99999: a port is a number from 1 to 65535.");
        row("vpn.example.com:0", "has the port 0");
        row("vpn.example.com:", "is not a host name or address");
        // A port that is not a number gets the host sentence; a numeric one out of range, such as
        // 0 or 99999, gets the port sentence.
        row("vpn.example.com:44x", "is not a host name or address");
        row("-vpn.example.com", "is not a host name or address");
        row("user@vpn.example.com", "is not a host name or address");
        row("https://", "is not a host name or address");
        row("ftp://vpn.example.com", "The Gateway \"ftp://vpn.example.com\" is not an https:// address");
        row("[2001:db8::1", "is not a host name or address");
        row("[not-v6]:443", "is not a host name or address");
        // The tab comes back as "?", so the message does not carry the control character.
        row("vpn.exa\tmple.com", "The Gateway \"vpn.exa?mple.com\" is not a host name or address");
    }
    void gatewayAddress()
    {
        QFETCH(QString, host);
        QFETCH(QString, refusal);
        QString message;
        try {
            checkGatewayAddress(host.toStdString());
        } catch (const Failure &e) {
            message = QString::fromUtf8(e.what());
        }
        // contains("") is true for any text, so an accepted address needs the exact comparison.
        if (refusal.isEmpty())
            QCOMPARE(message, QString());
        else
            QVERIFY2(message.contains(refusal), qPrintable(message));
    }

    // The request itself is refused with the same sentence; a long value is quoted cut short.
    void requestNamesTheRow()
    {
        // The value goes into the JSON unescaped, so it must hold no quote or backslash. With the
        // member "host" the key appears twice, and the checks below need the later one to count.
        const auto refusal = [](const std::string &member, const std::string &value) {
            try {
                parseRequest(("{\"host\":\"vpn.example.test\",\"" + member + "\":\"" + value + "\"}").c_str());
            } catch (const Failure &e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        };
        QVERIFY(refusal("host", "not a host!!").startsWith("The Gateway \"not a host!!\" is not a host name"));
        QVERIFY(refusal("serverCert", "65:27:F9:DF").startsWith("The Server Cert \"65:27:F9:DF\" is not a valid certificate pin"));
        // 101 characters, refused for the final "!", which lies beyond the 64 that are quoted.
        const QString longOne = refusal("host", std::string(100, 'a') + "!");
        QVERIFY2(longOne.startsWith("The Gateway \"" + QString(64, 'a') + "…\" is not"), qPrintable(longOne));
        QCOMPARE(refusal("host", "vpn.example.test:8443"), QString());
    }
};

QTEST_GUILESS_MAIN(TestEngineRequest)
#include "tst_engine_request.moc"

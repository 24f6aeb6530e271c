// The engine's two steps apart, against the lab's gateway: the login step obtains the session
// cookie with the user's secrets and hands over a tunnel request; the tunnel step, in a session
// of its own that knows nothing but that request's text, builds the tunnel. The tunnel request
// carries no password, one-time password or client certificate, and a tunnel request that does
// not fit the gateway (another certificate, another cookie) opens nothing.
#include "engine_client.h"
#include "lab_credentials.h"
#include "lab_mounts.h"

#include "session.h"
#include "tunnelrequest.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <cstring>
#include <future>

using namespace tessaway::e2e;
namespace engine = tessaway::corlith;

namespace {

// A tunnel step on a thread of its own, as the service runs it.
class Tunnel {
public:
    explicit Tunnel(std::string requestText)
    {
        m_result = std::async(std::launch::async, [this, text = std::move(requestText)] { return m_session.runTunnel(text); });
    }
    ~Tunnel()
    {
        if (m_result.valid() && m_result.wait_for(0s) != std::future_status::ready) {
            m_session.cancel();
            m_result.wait_for(20s);
        }
    }
    Json status() const { return Json::parse(m_session.board()->json()); }
    bool waitFor(const std::string &state, std::chrono::milliseconds timeout = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (status().value("state", "") == state)
                return true;
            if (m_result.wait_for(20ms) == std::future_status::ready)
                return false;
        }
        return false;
    }
    void cancel() { m_session.cancel(); }
    bool finished(std::chrono::milliseconds within) { return m_result.wait_for(within) == std::future_status::ready; }
    std::string result() { return m_result.get(); }

private:
    engine::Session m_session;
    std::future<std::string> m_result;
};

} // namespace

class TestEngineSplitE2E : public QObject {
    Q_OBJECT

    std::string m_logDir;
    int m_case = 0;

    // The login step on its own; the tunnel request's text, or a failure.
    std::string logIn(const Json &request, std::string &closing)
    {
        const std::string text = request.dump();
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        engine::Session login;
        auto t = login.logIn(buf.data(), closing);
        if (!t)
            return {};
        std::string json = engine::tunnelRequestJson(*t);
        t->wipeSecrets();
        return json;
    }

    // Ends the session the gateway holds for a tunnel request: a tunnel step cancelled before
    // it starts logs the cookie off.
    static void logOff(const std::string &tunnelRequest)
    {
        engine::Session s;
        s.cancel();
        QCOMPARE(QString::fromStdString(s.runTunnel(tunnelRequest)), QString());
    }

private slots:
    void initTestCase()
    {
        if (env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_logDir = env("LAB_DIR");
    }

    // Logins of several kinds; the tunnel is then built from the tunnel request alone.
    void tunnelFromCookie_data()
    {
        QTest::addColumn<QByteArray>("overrides");
        QTest::addColumn<QString>("occtl");
        QTest::addColumn<QString>("address");
        const std::string main = env("LAB_OCCTL_MAIN");
        const auto row = [&](const char *name, const Json &o, const std::string &sock, const char *address) {
            QTest::newRow(name) << QByteArray::fromStdString(o.dump()) << QString::fromStdString(sock) << address;
        };
        row("password, CA", Json::object(), main, "10.77.0.1");
        row("password, pin-sha256, no DTLS", {{"caCert", nullptr}, {"serverCert", serverSpkiPin()}, {"noDtls", true}}, main, "10.77.0.1");
        row("client certificate", {{"username", "certuser"}, {"password", nullptr}, {"certificate", base64File(m_logDir + "/client-nopass.p12")}, {"certKey", "certuser.p12"}},
            main, "10.77.0.1");
        row("one-time password", {{"username", "otpuser"}, {"password", "otp-Secr3t"}, {"host", env("LAB_GATEWAY") + ":4443"}, {"secretKey", hotp(0)}},
            env("LAB_OCCTL_OTP"), "10.78.0.1");
    }

    void tunnelFromCookie()
    {
        QFETCH(QByteArray, overrides);
        QFETCH(QString, occtl);
        QFETCH(QString, address);
        const std::string logPath = m_logDir + "/split-" + std::to_string(++m_case) + ".log";
        Json req = baseRequest(logPath);
        req.update(Json::parse(overrides.toStdString()));

        std::string closing;
        const std::string tunnelRequest = logIn(req, closing);
        QVERIFY2(!tunnelRequest.empty(), closing.c_str());
        // Only what the tunnel needs: none of the user's secrets, no path.
        const Json t = Json::parse(tunnelRequest);
        std::vector<std::string> secrets;
        for (const char *k : {"password", "secretKey", "certificate"})
            if (req[k].is_string())
                secrets.push_back(req[k]);
        for (const auto &s : secrets)
            QVERIFY2(tunnelRequest.find(s.substr(0, 40)) == std::string::npos, "a secret of the user is in the tunnel request");
        for (const char *k : {"password", "secretKey", "certificate", "username", "logPath", "caCert"})
            QVERIFY2(!t.contains(k), k);
        const std::string cookie = t["cookie"];
        QVERIFY(!cookie.empty());
        QCOMPARE(QString::fromStdString(t["serverCert"]), QString::fromStdString(serverSpkiPin()));
        QCOMPARE(QString::fromStdString(t["address"]), QString::fromStdString(env("LAB_GATEWAY")));
        // The login is over: the gateway holds the cookie's session, no tunnel yet.
        QCOMPARE(gatewaySessions(occtl.toStdString()), 1);

        std::string device;
        {
            Tunnel tunnel(tunnelRequest);
            QVERIFY2(tunnel.waitFor("connected"), tunnel.finished(0s) ? tunnel.result().c_str() : "no tunnel in time");
            device = tunnel.status()["device"];
            QVERIFY(deviceExists(device));
            QVERIFY2(roundTrip(address.toStdString()), "no traffic through the tunnel");
            QCOMPARE(QString::fromStdString(tunnel.status()["gateway"]), QString::fromStdString(req["host"]));
            tunnel.cancel();
            QVERIFY(tunnel.finished(10s));
            QCOMPARE(QString::fromStdString(tunnel.result()), QString());
        }
        QVERIFY2(!deviceExists(device), "the tun device outlived the tunnel");
        QVERIFY2(waitForNoSessions(occtl.toStdString()), "the gateway still holds the session");
        // Neither step logs a secret: the user's, nor the cookie.
        const std::string log = readFile(logPath);
        QVERIFY(!log.empty());
        secrets.push_back(cookie);
        for (const auto &s : secrets)
            QVERIFY2(log.find(s.substr(0, 40)) == std::string::npos, "a secret is in the log");
    }

    // A tunnel request that does not fit what the login verified opens no tunnel and says why;
    // the session the login left at the gateway is then logged off with the right request.
    void tunnelRefused_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("another certificate") << "serverCert" << "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
                                             << "is not the one verified at the login";
        QTest::newRow("another cookie") << "cookie" << "0123456789ABCDEF" << "refused the tunnel";
        QTest::newRow("another address") << "address" << "127.0.0.1" << "refused the tunnel";
        QTest::newRow("password smuggled in") << "password" << "alice-Secr3t" << "unknown member \"password\"";
        QTest::newRow("a path for the log") << "logPath" << "/tmp/x" << "unknown member \"logPath\"";
    }

    void tunnelRefused()
    {
        QFETCH(QString, member);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        std::string closing;
        const std::string good = logIn(baseRequest(m_logDir + "/split-refused.log"), closing);
        QVERIFY2(!good.empty(), closing.c_str());
        Json bad = Json::parse(good);
        bad[member.toStdString()] = value.toStdString();
        {
            Tunnel tunnel(bad.dump());
            QVERIFY(tunnel.finished(30s));
            const std::string result = tunnel.result();
            QVERIFY2(result.find(expected.toStdString()) != std::string::npos, result.c_str());
        }
        QCOMPARE(run("ip -o link show type tun"), std::string());
        logOff(good);
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_logDir.empty())
            return;
        for (const char *sock : {"LAB_OCCTL_MAIN", "LAB_OCCTL_OTP"}) {
            const std::string left = clearGateway(env(sock));
            if (!left.empty())
                QFAIL(("the gateway still holds " + left).c_str());
        }
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestEngineSplitE2E)
#include "tst_engine_split_e2e.moc"

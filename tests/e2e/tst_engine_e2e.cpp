// The engine against a real gateway (ocserv in the lab built by lab.sh): logins of every kind,
// certificate checks, failures with their closing messages, the tunnel carrying traffic, the
// traffic figures, that a disconnect leaves no session at the gateway and no tun device, and
// the statusChanged call that tells the application (here a stand-in on the private session
// bus) that the tunnel is up.
#include "app_listener.h"
#include "engine_client.h"
#include "lab_credentials.h"
#include "lab_mounts.h"
#include "silent_gateway.h"
#include "tls_server.h"

#include "corlith_closing.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <condition_variable>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

using namespace tessaway::e2e;

namespace {

// The tunnel as the kernel and the engine's report show it: "tunnel up" when the report says
// connected, the device is up with the report's address, and its routes and DNS are settled;
// otherwise what is missing.
std::string tunnelSnapshot()
{
    const Json s = status();
    if (s.value("state", "") != "connected")
        return "state " + s.value("state", "");
    const std::string dev = s.value("device", "");
    if (!deviceExists(dev))
        return "no tun device";
    if (!(std::stoul(readFile("/sys/class/net/" + dev + "/flags"), nullptr, 16) & IFF_UP))
        return dev + " is down";
    const std::string address = s.value("tunnelAddress", "");
    if (address.empty() || run("ip -o -4 addr show dev " + dev).find(address.substr(0, address.find('/')) + "/") == std::string::npos)
        return dev + " lacks its address";
    const std::string routes = s.value("routes", "");
    const std::string first = routes == "all traffic" ? "0.0.0.0/1" : routes.substr(0, routes.find(','));
    if (first.empty() || run("ip -o route show dev " + dev).find(first) == std::string::npos)
        return "no route " + first + " through " + dev;
    if (s.value("dns", "").empty())
        return "DNS not settled";
    return "tunnel up";
}

// A Unix socket that takes connections (the kernel's backlog) and never says a word.
class SilentSocket {
public:
    SilentSocket()
    {
        m_path = env("LAB_DIR") + "/silent-bus";
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", m_path.c_str());
        unlink(m_path.c_str());
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(m_fd, 8) != 0)
            throw std::runtime_error("cannot listen on " + m_path);
    }
    ~SilentSocket()
    {
        close(m_fd);
        unlink(m_path.c_str());
    }
    std::string address() const { return "unix:path=" + m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

// Sets an environment variable for the life of the object (only while no engine call runs).
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::optional<std::string> &value) : m_name(name)
    {
        if (const char *old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char *m_name;
    std::optional<std::string> m_old;
};

// A "gateway" on 127.0.0.1 that completes the TLS handshake of one connection and then never
// answers: a login against it hangs on its first request. Its thread is joined by the
// destructor, which also ends a connection still open.
class MuteGateway : public ScriptedGateway {
public:
    MuteGateway() : ScriptedGateway("mute gateway")
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~MuteGateway() { stop(); }
    // Waits until the client has sent its first request after the handshake.
    bool waitForRequest(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_requested; });
    }

private:
    void serve()
    {
        serveConnections(false, [this](SSL *ssl) {
            char buf[4096];
            for (bool first = true; SSL_read(ssl, buf, sizeof buf) > 0; first = false) {
                if (first) {
                    std::lock_guard lock(m_mutex);
                    m_requested = true;
                    m_changed.notify_all();
                }
            }
        });
    }

    std::condition_variable m_changed;
    bool m_requested = false;
};

// A gateway of no family that writes down the first line of each request it gets and answers
// each with 404, so a login against it ends at once.
class RecordingGateway : public ScriptedGateway {
public:
    RecordingGateway() : ScriptedGateway("recording gateway")
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~RecordingGateway() { stop(); }
    std::vector<std::string> requestLines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    void serve()
    {
        serveConnections(true, [this](SSL *ssl) {
            std::string got;
            char buf[4096];
            for (;;) {
                const size_t end = got.find("\r\n\r\n");
                if (end != std::string::npos) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_lines.push_back(got.substr(0, got.find("\r\n")));
                    }
                    static const char answer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    SSL_write(ssl, answer, int(sizeof answer - 1));
                    return;
                }
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    return;
                got.append(buf, size_t(n));
            }
        });
    }

    std::vector<std::string> m_lines;
};

// The process's LC_MESSAGES for the life of the object (only while no engine call runs): under
// "C" gettext ignores LANGUAGE, under "C.UTF-8" it does not.
class ScopedMessagesLocale {
public:
    explicit ScopedMessagesLocale(const char *name) : m_before(setlocale(LC_MESSAGES, nullptr))
    {
        setlocale(LC_MESSAGES, name);
    }
    ~ScopedMessagesLocale() { setlocale(LC_MESSAGES, m_before.c_str()); }

private:
    const std::string m_before;
};

// A "gateway" on 127.0.0.1 that answers the login's TLS handshake with what a broken or hostile
// one does: nothing at all, bytes that are no TLS, a reset, half a TLS record. It serves one
// connection after another until its destructor, which joins its thread.
class RawGateway {
public:
    enum class Kind { Silent, Garbage, Reset, Stall };
    explicit RawGateway(Kind kind) : m_kind(kind)
    {
        std::signal(SIGPIPE, SIG_IGN);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (bind(m_listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(m_listener, 4) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            throw std::runtime_error("raw gateway: cannot listen");
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawGateway()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            for (int c : m_conns)
                shutdown(c, SHUT_RDWR);
        }
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (int c : m_conns)
            close(c);
        close(m_listener);
    }
    int port() const { return m_port; }

private:
    void serve()
    {
        for (;;) {
            int conn;
            do
                conn = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            while (conn < 0 && errno == EINTR);
            std::lock_guard lock(m_mutex);
            if (conn < 0 || m_stop) {
                if (conn >= 0)
                    close(conn);
                return;
            }
            if (m_kind == Kind::Silent) { // held open, never read
                m_conns.push_back(conn);
                continue;
            }
            char hello[4096];
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1 || recv(conn, hello, sizeof hello, 0) <= 0) {
                close(conn);
                continue;
            }
            if (m_kind == Kind::Reset) {
                const linger abort{1, 0};
                setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                close(conn);
                continue;
            }
            // No TLS: a web server's refusal. Half a TLS record: a ServerHello's record that
            // says 1024 bytes follow, then its first bytes and nothing more.
            static const char garbage[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            static const char half[] = "\x16\x03\x03\x04\x00\x02\x00\x03\xfc\x03\x03";
            const bool stall = m_kind == Kind::Stall;
            (void)!send(conn, stall ? half : garbage, stall ? sizeof half - 1 : sizeof garbage - 1, MSG_NOSIGNAL);
            m_conns.push_back(conn);
        }
    }

    const Kind m_kind;
    int m_listener = -1, m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_conns;
    bool m_stop = false;
};

// A gateway that completes the TLS handshake, takes the login's request and answers it one byte
// a second.
class DripGateway : public ScriptedGateway {
public:
    DripGateway() : ScriptedGateway("drip gateway")
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~DripGateway() { stop(); }

private:
    void serve()
    {
        serveConnections(true, [this](SSL *ssl) {
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    return;
                got.append(buf, size_t(n));
            }
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4000\r\n\r\n";
            for (size_t i = 0;; ++i) {
                if (SSL_write(ssl, &answer[i % (sizeof answer - 1)], 1) != 1)
                    return;
                std::unique_lock lock(m_mutex);
                if (m_stopped.wait_for(lock, 1s, [this] { return m_stop; }))
                    return;
            }
        });
    }
    std::condition_variable m_stopped; // stop() sets m_stop and shuts the connection, which ends the wait soon
};

uint64_t kernelCounter(const std::string &dev, const char *name)
{
    return std::stoull(readFile("/sys/class/net/" + dev + "/statistics/" + name));
}

} // namespace

class TestEngineE2E : public QObject {
    Q_OBJECT

    std::string m_logDir;
    std::vector<std::string> m_secrets;
    int m_case = 0;
    std::unique_ptr<AppListener> m_app; // the application's side of the session bus

    // The engine told the application once, while the tunnel was up.
    void checkToldOnce()
    {
        const auto calls = m_app->calls();
        QCOMPARE(calls.size(), size_t(1));
        const auto &c = calls.front();
        QCOMPARE(QString::fromStdString(c.interface + "." + c.member), QString("com.brannox.demo.vpn.statusChanged"));
        QCOMPARE(QString::fromStdString(c.signature), QString("a{sv}"));
        QCOMPARE(c.args, (std::map<std::string, std::string>{{"connected", "b:true"}, {"state", "s:connected"}}));
        QCOMPARE(QString::fromStdString(c.snapshot), QString("tunnel up"));
    }

    Json request()
    {
        return baseRequest(m_logDir + "/engine-" + std::to_string(++m_case) + ".log");
    }

private slots:
    void initTestCase()
    {
        if (env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_logDir = env("LAB_DIR");
        try {
            m_app = std::make_unique<AppListener>(tunnelSnapshot);
        } catch (const std::exception &e) {
            QFAIL((std::string(e.what()) + " (the lab runs inside scripts/private-session.sh)").c_str());
        }
        EngineApi::get();
        m_secrets = {"alice-Secr3t", "bob-Secr3t", "certpass", "otp-Secr3t", "wrong-Passw0rd",
                     base64File(m_logDir + "/client-nopass.p12").substr(0, 40)};
    }

    void init()
    {
        if (m_logDir.empty())
            return;
        if (!m_app) // given up by a case that needed the name unowned
            m_app = std::make_unique<AppListener>(tunnelSnapshot);
        m_app->clear();
    }

    void statusWithoutConnection()
    {
        const Json s = status();
        QVERIFY(s.contains("Stat"));
        QVERIFY(s["Stat"]["bytesSent"].is_number_integer());
        QVERIFY(s["Stat"]["bytesReceived"].is_number_integer());
    }

    // Logins that bring the tunnel up; each is taken down again and must leave nothing behind.
    void connects_data()
    {
        QTest::addColumn<QByteArray>("overrides");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("occtl");
        const std::string main = env("LAB_OCCTL_MAIN");
        const auto row = [&](const char *name, const Json &o, const char *transport, const std::string &sock = {}) {
            QTest::newRow(name) << QByteArray::fromStdString(o.dump()) << transport
                                << QString::fromStdString(sock.empty() ? main : sock);
        };
        const std::string p12 = base64File(env("LAB_DIR") + "/client-nopass.p12");
        const std::string p12pass = base64File(env("LAB_DIR") + "/client-pass.p12");
        row("password, CA, DTLS", Json::object(), "DTLS");
        row("password, no DTLS", {{"noDtls", true}}, "TLS");
        row("not Cisco-compatible", {{"ciscoCompat", false}}, "DTLS");
        row("group by label", {{"username", "bob"}, {"password", "bob-Secr3t"}, {"group", "Engineering Team"}}, "DTLS");
        row("group by name", {{"username", "bob"}, {"password", "bob-Secr3t"}, {"group", "staff"}}, "DTLS");
        row("PKCS#12 without passphrase", {{"username", "certuser"}, {"password", nullptr}, {"certificate", p12}, {"certKey", "certuser.p12"}}, "DTLS");
        row("PKCS#12 with the account password", {{"username", "certuser"}, {"password", "certpass"}, {"certificate", p12pass}, {"certKey", "certuser.p12"}}, "DTLS");
        row("pin SHA-1 with colons", {{"caCert", nullptr}, {"serverCert", serverSha1(true, true)}}, "DTLS");
        row("pin SHA-1 plain", {{"caCert", nullptr}, {"serverCert", serverSha1(false, false)}}, "DTLS");
        row("pin-sha256", {{"caCert", nullptr}, {"serverCert", serverSpkiPin()}}, "DTLS");
        row("insecure", {{"caCert", nullptr}, {"insecureSkipVerify", true}}, "DTLS");
        row("split routes", {{"routes", "10.77.0.0/24, 10.99.0.0/16"}}, "DTLS");
        row("one-time password", {{"username", "otpuser"}, {"password", "otp-Secr3t"}, {"host", env("LAB_GATEWAY") + ":4443"}, {"secretKey", hotp(0)}},
            "DTLS", env("LAB_OCCTL_OTP"));
    }

    void connects()
    {
        QFETCH(QByteArray, overrides);
        QFETCH(QString, transport);
        QFETCH(QString, occtl);
        Json req = request();
        req.update(Json::parse(overrides.toStdString()));
        const std::string logPath = req["logPath"];
        const bool otp = req["secretKey"].is_string();
        if (otp)
            m_secrets.push_back(req["secretKey"]);

        std::string device;
        {
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no connection in time");
            Json s = status();
            device = s["device"];
            QVERIFY(deviceExists(device));
            QCOMPARE(gatewaySessions(occtl.toStdString(), "users"), 1);
            QVERIFY2(roundTrip(otp ? "10.78.0.1" : "10.77.0.1"), "no traffic through the tunnel");
            // DTLS comes up just after the tunnel (seconds after it on a loaded machine).
            for (int i = 0; i < 200 && status()["transport"] != transport.toStdString(); ++i)
                std::this_thread::sleep_for(50ms);
            QCOMPARE(QString::fromStdString(status()["transport"]), transport);
            if (req["routes"].is_string())
                QVERIFY(run("ip route show dev " + device).find("10.99.0.0/16") != std::string::npos);
            else
                QVERIFY(run("ip route show dev " + device).find("0.0.0.0/1") != std::string::npos);

            QVERIFY2(m_app->waitForCalls(1, 5s), "the application was not told that the tunnel is up");

            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
        // The engine waits for the application's answer (briefly), so every call it made has
        // arrived by the time vpnConnect returns.
        checkToldOnce();
        QVERIFY2(!deviceExists(device), "the tun device outlived the connection");
        QVERIFY2(waitForNoSessions(occtl.toStdString()), "the gateway still holds the session");
        QVERIFY(run("ip route").find(env("LAB_GATEWAY") + " dev") == std::string::npos); // host route taken back
        checkLogClean(logPath);
    }

    // Failures end vpnConnect by themselves with a sentence saying what went wrong.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("overrides");
        QTest::addColumn<QString>("expected");
        const auto row = [&](const char *name, const Json &o, const char *expected) {
            QTest::newRow(name) << QByteArray::fromStdString(o.dump()) << expected;
        };
        const std::string gw = env("LAB_GATEWAY");
        const std::string sha1 = serverSha1(true, true);
        const std::string otherPass = base64File(env("LAB_DIR") + "/client-otherpass.p12");
        row("wrong password", {{"password", "wrong-Passw0rd"}}, "The gateway rejected the user name or password.");
        row("no password", {{"password", nullptr}}, "The gateway asks for a password, but the profile has none.");
        row("unknown group", {{"username", "bob"}, {"password", "bob-Secr3t"}, {"group", "sales"}}, "offers no group \"sales\"");
        row("PKCS#12 with another passphrase", {{"username", "certuser"}, {"password", "certpass"}, {"certificate", otherPass}, {"certKey", "certuser.p12"}},
            "The client certificate certuser.p12 cannot be opened");
        row("certificate not Base64", {{"certificate", "not base64!"}, {"certKey", "x.p12"}}, "not valid Base64");
        row("wrong pin", {{"caCert", nullptr}, {"serverCert", std::string(40, 'a')}}, ("does not match the pinned certificate: the server's is SHA-1 " + sha1).c_str());
        row("pin prefix", {{"caCert", nullptr}, {"serverCert", sha1.substr(0, 11)}}, "is not a valid certificate pin");
        row("pin one digit short", {{"caCert", nullptr}, {"serverCert", serverSha1(false, false).substr(0, 39)}}, "is not a valid certificate pin");
        row("CA and a wrong pin", {{"serverCert", std::string(40, 'b')}}, "does not match the pinned certificate");
        row("untrusted certificate", {{"caCert", nullptr}}, ("is not trusted (signer not found); its SHA-1 " + sha1).c_str());
        row("gateway unreachable", {{"host", gw + ":4444"}}, ("The gateway " + gw + ":4444 cannot be reached").c_str());
        row("no gateway", {{"host", nullptr}}, "The profile has no gateway address.");
        // Checked before any packet: the value named by its row and quoted.
        row("gateway not a host", {{"host", "not a host!!"}}, "The Gateway \"not a host!!\" is not a host name or address");
        row("gateway with an empty label and a port too high", {{"host", "vpn..bad host:99999"}},
            "The Gateway \"vpn..bad host:99999\" is not a host name or address");
        row("pin of four bytes", {{"caCert", nullptr}, {"serverCert", "65:27:F9:DF"}},
            "The Server Cert \"65:27:F9:DF\" is not a valid certificate pin");
        row("bad route", {{"routes", "10.0.0.0/33"}}, "The route \"10.0.0.0/33\" is not valid");
        row("wrong one-time password", {{"username", "otpuser"}, {"password", "otp-Secr3t"}, {"host", gw + ":4443"}, {"secretKey", "000000"}},
            "The gateway rejected the one-time password.");
        row("one-time password missing", {{"username", "otpuser"}, {"password", "otp-Secr3t"}, {"host", gw + ":4443"}},
            "The gateway asks for a one-time password, but none was given.");
    }

    void failures()
    {
        QFETCH(QByteArray, overrides);
        QFETCH(QString, expected);
        Json req = request();
        req.update(Json::parse(overrides.toStdString()));
        Connection c(req);
        QVERIFY2(c.finished(20s), "vpnConnect did not end by itself");
        const QString message = QString::fromStdString(c.result());
        QVERIFY2(message.contains(expected), qPrintable(message));
        QVERIFY(!message.contains('\n'));
        QCOMPARE(m_app->calls().size(), size_t(0)); // no tunnel, nothing to tell
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_MAIN")));
        checkLogClean(req["logPath"]);
    }

    // Gateways that break the login each end it with their own closing message: at once where the
    // gateway's answer ends the TLS handshake, at the login's bound (shortened here) where the
    // gateway keeps the login waiting.
    void brokenGateways_data()
    {
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("atBound");
        QTest::newRow("silent after TCP connect") << "silent" << "took the connection but did not answer its TLS handshake within 4 seconds." << true;
        QTest::newRow("TLS stall") << "stall" << "stalled: the gateway stopped answering halfway through (waited 4 seconds)." << true;
        QTest::newRow("silent after TLS") << "mute" << "stopped answering: the login was not done within 4 seconds." << true;
        QTest::newRow("slow drip") << "drip" << "answers too slowly: the login was not done within 4 seconds." << true;
        QTest::newRow("garbage") << "garbage" << "does not answer in TLS: what it sent is not a TLS handshake" << false;
        QTest::newRow("reset in the handshake") << "reset" << "reset the connection during the TLS handshake" << false;
        QTest::newRow("certificate file that is not one") << "lab" << "The client certificate notes.p12 is not a PKCS#12 file." << false;
    }

    void brokenGateways()
    {
        QFETCH(QString, gateway);
        QFETCH(QString, expected);
        QFETCH(bool, atBound);
        constexpr auto bound = 4s;
        std::optional<RawGateway> raw;
        std::optional<MuteGateway> mute;
        std::optional<DripGateway> drip;
        int port = 0;
        if (gateway == "silent")
            port = raw.emplace(RawGateway::Kind::Silent).port();
        else if (gateway == "stall")
            port = raw.emplace(RawGateway::Kind::Stall).port();
        else if (gateway == "garbage")
            port = raw.emplace(RawGateway::Kind::Garbage).port();
        else if (gateway == "reset")
            port = raw.emplace(RawGateway::Kind::Reset).port();
        else if (gateway == "mute")
            port = mute.emplace().port();
        else if (gateway == "drip")
            port = drip.emplace().port();
        Json req = request();
        if (port) {
            req["host"] = "127.0.0.1:" + std::to_string(port);
            req["caCert"] = nullptr;
            req["insecureSkipVerify"] = true;
        } else {
            req["certificate"] = QByteArray("Meeting notes, not a certificate\n").toBase64().toStdString();
            req["certKey"] = "notes.p12";
        }
        ScopedEnv loginBound("CORLITH_LOGIN_BOUND_SECONDS", std::to_string(bound.count()));
        // A user whose libopenconnect and GnuTLS speak German (where their translations are
        // installed): the engine tells what happened all the same.
        ScopedEnv language("LANGUAGE", "de");
        const ScopedMessagesLocale messages("C.UTF-8");
        const auto start = std::chrono::steady_clock::now();
        Connection c(req);
        const bool ended = c.finished(atBound ? bound + 10s : 3s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        QVERIFY2(ended, atBound ? "the login outlived its bound" : "the login did not end at once");
        const QString message = QString::fromStdString(c.result());
        QVERIFY2(message.contains(expected), qPrintable(message));
        if (port)
            QVERIFY2(message.startsWith(QString::fromStdString("The gateway " + req["host"].get<std::string>())) ||
                         message.startsWith(QString::fromStdString("The TLS handshake with the gateway " + req["host"].get<std::string>())),
                     qPrintable(message));
        if (atBound)
            QVERIFY2(took >= bound - 200ms, qPrintable(QString("ended after %1 ms").arg(took.count())));
        if (gateway == "mute") {
            char text[256];
            std::snprintf(text, sizeof text, CORLITH_CLOSING_LOGIN_SILENT_FMT, req["host"].get<std::string>().c_str(), "4 seconds");
            QCOMPARE(message, QString(text));
        }
        QCOMPARE(m_app->calls().size(), size_t(0));
    }

    void malformedRequest()
    {
        Connection c(std::string("{\"host\": "));
        QVERIFY(c.finished(5s));
        QCOMPARE(QString::fromStdString(c.result()), QString("The connect request is not a valid JSON object."));
    }

    // Traffic passes, and bytesSent/bytesReceived are the kernel's own figures for the device.
    void trafficMatchesKernelCounters()
    {
        Connection c(request());
        QVERIFY(waitForState(c, "connected"));
        const std::string dev = status()["device"];
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(9);
        inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
        const std::string payload(1000, 'x');
        for (int i = 0; i < 200; ++i)
            sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        close(s);
        QVERIFY(roundTrip("10.77.0.1"));
        std::this_thread::sleep_for(300ms);
        const uint64_t tx = kernelCounter(dev, "tx_bytes"), rx = kernelCounter(dev, "rx_bytes");
        QVERIFY(tx >= 200 * 1028);
        // The report answers at once with the last figures and asks for fresh ones.
        Json st;
        for (int i = 0; i < 40; ++i) {
            st = status();
            if (st["Stat"]["bytesSent"] == tx && st["Stat"]["bytesReceived"] == rx)
                break;
            std::this_thread::sleep_for(50ms);
        }
        QCOMPARE(st["Stat"]["bytesSent"].get<uint64_t>(), tx);
        QCOMPARE(st["Stat"]["bytesReceived"].get<uint64_t>(), rx);
        QCOMPARE(QString::fromStdString(st["state"]), QString("connected"));
        QVERIFY(!st["connectedSince"].get<std::string>().empty());
        QVERIFY(st["tunnelAddress"].get<std::string>().rfind("10.77.0.", 0) == 0);
    }

    // The gateway throws the user out: vpnConnect ends with a message and cleans up.
    void gatewayKicksUser()
    {
        std::string dev;
        Connection c(request());
        QVERIFY(waitForState(c, "connected"));
        dev = status()["device"];
        run("occtl -s " + env("LAB_OCCTL_MAIN") + " disconnect user alice");
        QVERIFY2(c.finished(15s), "vpnConnect did not end after the gateway dropped the user");
        const QString message = QString::fromStdString(c.result());
        // Its own end of a live session, not the refused cookie of a gone one (which the
        // application would log in again after).
        QVERIFY2(message.startsWith("The gateway ended the session"), qPrintable(message));
        QVERIFY(message != QString(CORLITH_CLOSING_SESSION_ENDED));
        QVERIFY(!deviceExists(dev));
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_MAIN")));
    }

    // The link to the gateway is lost for a while: the report says "reconnecting" until
    // libopenconnect has the tunnel back, then "connected" again, and traffic passes. The link
    // goes down once the tunnel is reported connected, or already while the application is
    // being told it is up (before the engine watches the host): either way the link back is
    // the path the tunnel was set up on, not a new one.
    void reconnectsAfterLinkLoss_data()
    {
        QTest::addColumn<bool>("whileTelling");
        QTest::newRow("link lost once connected") << false;
        QTest::newRow("link lost while the application is told") << true;
    }

    void reconnectsAfterLinkLoss()
    {
        QFETCH(bool, whileTelling);
        const std::string link = "ip netns exec " + env("LAB_SERVER_NS") + " ip link set " + env("LAB_SERVER_LINK");
        if (whileTelling) {
            m_app.reset();
            m_app = std::make_unique<AppListener>([link, first = true]() mutable {
                if (std::exchange(first, false))
                    run(link + " down");
                return tunnelSnapshot();
            });
        }
        Json req = request();
        req["host"] = env("LAB_GATEWAY") + ":5443";
        const std::string logPath = req["logPath"];
        // Through the connection service, its tunnel process logs to the service's log.
        const std::string serviceLog = m_logDir + "/corlithd.log";
        const size_t serviceLogBefore = readFile(serviceLog).size();
        Connection c(req);
        // While the application is told, the link goes down at once: the report may say
        // "reconnecting" before a look at it ever finds "connected", so the call that told the
        // application says the tunnel was up.
        const auto toldUp = [&] {
            const auto calls = m_app->calls();
            return !calls.empty() && calls[0].args.count("state") && calls[0].args.at("state") == "s:connected";
        };
        const bool connected = whileTelling ? QTest::qWaitFor([&] { return toldUp() || c.finished(0ms); }, 15000) && toldUp()
                                            : waitForState(c, "connected");
        if (!whileTelling)
            run(link + " down");
        const bool reconnecting = connected && waitForState(c, "reconnecting", 20s);
        run(link + " up");
        QVERIFY2(connected, c.finished() ? c.result().c_str() : "no connection in time");
        QVERIFY2(reconnecting, c.finished() ? c.result().c_str() : "still connected after 20 s without a link");
        QVERIFY2(waitForState(c, "connected", 40s), c.finished() ? c.result().c_str() : "no reconnection in time");
        QVERIFY(roundTrip("10.79.0.1"));
        // The host watch notices the link back within its settle time, often after the tunnel
        // got through again on its own: that tunnel is not reconnected once more (the count of
        // notices below).
        QTest::qWait(1000);
        // This gateway offers a DNS server. The lab hides systemd-resolved from the client side
        // (the host's resolver must stay untouched), so the engine writes it into the client
        // side's private /etc/resolv.conf (tst_engine_hygiene_e2e looks at that file).
        QCOMPARE(QString::fromStdString(status()["dns"]), QString("192.0.2.53"));
        EngineApi::get().vpnDisconnect();
        QVERIFY(c.finished(10s));
        QCOMPARE(QString::fromStdString(c.result()), QString());
        // Told when the tunnel first came up, when it lost its gateway and when it was back.
        const auto calls = m_app->calls();
        std::string told;
        for (const auto &call : calls)
            told += (call.args.count("state") ? call.args.at("state") : std::string("?")) + " ";
        const std::string log = readFile(logPath) + readFile(serviceLog).substr(serviceLogBefore);
        const bool backAsBefore = log.find("The way to the gateway is back") != std::string::npos;
        if (!backAsBefore || calls.size() != 3)
            std::fprintf(stderr, "%s\n", log.c_str());
        QVERIFY2(backAsBefore, "the link back was not taken for the path the tunnel was set up on (the engine's log above)");
        QVERIFY2(calls.size() == 3, ("told: " + told + "(the engine's log above)").c_str());
        QCOMPARE(calls[0].args, (std::map<std::string, std::string>{{"connected", "b:true"}, {"state", "s:connected"}}));
        QCOMPARE(calls[1].args, (std::map<std::string, std::string>{{"connected", "b:true"}, {"state", "s:reconnecting"}}));
        QCOMPARE(calls[2].args, (std::map<std::string, std::string>{{"connected", "b:true"}, {"state", "s:connected"}}));
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_DPD")));
        if (whileTelling)
            m_app.reset(); // the next case gets the plain listener again
    }

    // Nobody hears of the tunnel, and the connection does not care: no owner of the name, no
    // session bus, a bus that never answers. The tunnel comes up, carries traffic and ends on
    // the disconnect as usual; the log says why nobody was told.
    void appUnreachable_data()
    {
        QTest::addColumn<QString>("bus");
        QTest::addColumn<QString>("reason");
        QTest::newRow("nobody owns the name") << "private" << "nobody owns com.brannox.demo on the session bus";
        QTest::newRow("no session bus") << "none" << "there is no session bus";
        QTest::newRow("bus socket missing") << "missing" << "the session bus cannot be reached";
        QTest::newRow("bus never answers") << "silent" << "the session bus does not answer";
    }

    void appUnreachable()
    {
        QFETCH(QString, bus);
        QFETCH(QString, reason);
        m_app.reset(); // gives up the name
        std::optional<SilentSocket> silent;
        std::optional<std::string> address = env("DBUS_SESSION_BUS_ADDRESS");
        if (bus == "none")
            address.reset();
        else if (bus == "missing")
            address = "unix:path=" + m_logDir + "/no-such-bus";
        else if (bus == "silent")
            address = silent.emplace().address();
        Json req = request();
        const std::string logPath = req["logPath"];
        {
            ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", address);
            ScopedEnv runtimeDir("XDG_RUNTIME_DIR", std::nullopt);
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no connection in time");
            QVERIFY2(roundTrip("10.77.0.1"), "no traffic through the tunnel");
            EngineApi::get().vpnDisconnect();
            QVERIFY2(c.finished(10s), "the disconnect was held up");
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
        const std::string log = readFile(logPath);
        const std::string line = "The application was not told that the tunnel is up: " + reason.toStdString();
        QVERIFY2(log.find(line) != std::string::npos, log.c_str());
    }

    // A disconnect during a login that hangs (a gateway that takes the login request and never
    // answers): the login is given its grace, then cut by the engine's watch, and vpnConnect
    // The profile's protocol reaches libopenconnect: each family's login starts with its own
    // first request (ocserv proves the whole tunnel for AnyConnect above).
    void protocolsFirstRequest_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("AnyConnect, not named") << "" << "POST / HTTP/1.1";
        QTest::newRow("GlobalProtect") << "gp" << "POST /global-protect/prelogin.esp?tmp=tmp&clientVer=4100&clientos=Linux HTTP/1.1";
        QTest::newRow("Fortinet") << "fortinet" << "GET / HTTP/1.1";
    }
    void protocolsFirstRequest()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, firstLine);
        RecordingGateway gateway;
        Json req = request();
        req["host"] = "127.0.0.1:" + std::to_string(gateway.port());
        req["caCert"] = nullptr;
        req["insecureSkipVerify"] = true;
        if (!protocol.isEmpty())
            req["protocol"] = protocol.toStdString();
        Connection c(req);
        QVERIFY2(c.finished(20s), "the login did not end");
        QVERIFY2(!c.result().empty(), "no closing message");
        const auto lines = gateway.requestLines();
        QVERIFY(!lines.empty());
        QCOMPARE(QString::fromStdString(lines.front()), firstLine);
    }

    void unknownProtocolRefused()
    {
        Json req = request();
        req["protocol"] = "ssh";
        Connection c(req);
        QVERIFY(c.finished(10s));
        QCOMPARE(QString::fromStdString(c.result()), QStringLiteral("The gateway protocol \"ssh\" is not one this machine speaks."));
    }

    // returns "" with nobody told of a tunnel.
    void disconnectDuringHangingLogin()
    {
        MuteGateway gateway;
        Json req = request();
        req["host"] = "127.0.0.1:" + std::to_string(gateway.port());
        req["caCert"] = nullptr;
        req["insecureSkipVerify"] = true;
        const std::string logPath = req["logPath"];
        {
            Connection c(req);
            QVERIFY2(gateway.waitForRequest(10s), c.finished() ? c.result().c_str() : "no login request");
            EngineApi::get().vpnDisconnect();
            QVERIFY2(c.finished(15s), "the hanging login was never cut");
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
        const std::string log = readFile(logPath);
        QVERIFY2(log.find("The login did not end within 2000 ms of the disconnect; cutting it short") != std::string::npos,
                 log.c_str());
        QCOMPARE(m_app->calls().size(), size_t(0));
    }

    // A disconnect during a login at a gateway that holds it anywhere (silent after the TLS
    // handshake, one byte a second, silent in the handshake, where libopenconnect does not look
    // at its command pipe): vpnConnect returns "" within 3 s, the gateway sees the connection
    // closed, no thread of the engine is left, and the next connect comes up.
    void disconnectDuringLoginEndsIt_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("silent after the TLS handshake") << int(SilentGateway::Mode::AfterTls);
        QTest::newRow("one byte a second") << int(SilentGateway::Mode::Drip);
        QTest::newRow("silent in the TLS handshake") << int(SilentGateway::Mode::DuringTls);
    }
    void disconnectDuringLoginEndsIt()
    {
        QFETCH(int, mode);
        SilentGateway gateway{SilentGateway::Mode(mode)};
        Json req = request();
        req["host"] = "127.0.0.1:" + std::to_string(gateway.port());
        req["caCert"] = nullptr;
        req["insecureSkipVerify"] = true;
        const auto threads = [] {
            int n = 0;
            if (DIR *d = opendir("/proc/self/task")) {
                while (const dirent *e = readdir(d))
                    n += e->d_name[0] != '.';
                closedir(d);
            }
            return n;
        };
        const int before = threads();
        {
            Connection c(req);
            QVERIFY2(gateway.waitForRequest(10s), c.finished() ? c.result().c_str() : "no login request");
            const auto since = std::chrono::steady_clock::now();
            EngineApi::get().vpnDisconnect();
            QVERIFY2(c.finished(3s), "the login was not ended within 3 s of the disconnect");
            qInfo("vpnConnect returned %lld ms after the disconnect", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                             std::chrono::steady_clock::now() - since).count()));
            QCOMPARE(QString::fromStdString(c.result()), QString());
            QVERIFY2(gateway.waitForHangUp(1s), "the login's connection is still open");
        }
        // The engine left no thread behind (the connect's own thread is gone with it).
        QCOMPARE(threads(), before);
        QCOMPARE(m_app->calls().size(), size_t(0));
        Connection next(request());
        QVERIFY2(waitForState(next, "connected"), next.finished() ? next.result().c_str() : "the next connect did not come up");
        EngineApi::get().vpnDisconnect();
        QVERIFY(next.finished(10s));
        QCOMPARE(QString::fromStdString(next.result()), QString());
    }

    // A disconnect reaches a connect that is still setting up, and never a later connect.
    void disconnectOrdering()
    {
        for (int round = 0; round < 5; ++round) {
            auto first = std::make_unique<Connection>(request());
            // The engine knows a connect once vpnConnect has been entered: its report then says
            // "connecting". (A disconnect before that moment cannot concern it.)
            QVERIFY(waitForEntry(*first));
            EngineApi::get().vpnDisconnect();
            if (round % 2) {
                // The application's way: repeat the disconnect until vpnConnect has returned,
                // then connect again. The repeats must be harmless.
                for (int i = 0; i < 500 && !first->finished(10ms); ++i)
                    EngineApi::get().vpnDisconnect();
            }
            Connection second(request());
            QVERIFY(first->finished(10s));
            QCOMPARE(QString::fromStdString(first->result()), QString());
            QVERIFY2(waitForState(second, "connected"), "a disconnect cancelled a later connect");
            EngineApi::get().vpnDisconnect();
            QVERIFY(second.finished(10s));
            QCOMPARE(QString::fromStdString(second.result()), QString());
        }
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_MAIN")));
    }

    // Every case starts from an empty gateway: whatever a case leaves there fails that case
    // (with what was left) and is cleared away before the next one.
    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_logDir.empty())
            return;
        for (const char *sock : {"LAB_OCCTL_MAIN", "LAB_OCCTL_OTP", "LAB_OCCTL_DPD"}) {
            const std::string left = clearGateway(env(sock));
            if (!left.empty())
                QFAIL(("the gateway still holds " + left).c_str());
        }
    }

    void cleanupTestCase()
    {
        if (!m_logDir.empty())
            QCOMPARE(run("ip -o link show type tun"), std::string());
    }

private:
    void checkLogClean(const std::string &path)
    {
        const std::string log = readFile(path);
        QVERIFY2(!log.empty(), "the engine wrote no log");
        for (const auto &s : m_secrets)
            QVERIFY2(log.find(s) == std::string::npos, ("secret in the engine log: " + path).c_str());
        // Session cookies: every webvpn cookie value is redacted.
        for (size_t p = log.find("webvpn"); p != std::string::npos; p = log.find("webvpn", p + 1)) {
            const size_t eq = log.find('=', p);
            if (eq != std::string::npos && eq < p + 14)
                QVERIFY2(log.compare(eq + 1, 10, "<redacted>") == 0, log.substr(p, 60).c_str());
        }
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestEngineE2E)
#include "tst_engine_e2e.moc"

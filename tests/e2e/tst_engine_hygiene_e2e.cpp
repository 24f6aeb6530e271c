// The engine's hygiene in the lab: whatever a gateway sends, the texts the engine hands out (the
// closing message, the status report, the log) are valid UTF-8; connections leave no open files
// behind, the request's secrets are wiped once read, and the log file is private; without
// systemd-resolved the tunnel's DNS goes into /etc/resolv.conf and is taken back at the end, also
// when the process that set it was killed (and only then: another engine process leaves a live
// tunnel's DNS and routes alone), also when it was killed while it reconnected, and where
// resolv.conf is a mount point of its own. (lab.sh gives the client side a private /etc and
// /run/corlith.)
#include "engine_client.h"
#include "lab_credentials.h"
#include "lab_mounts.h"
#include "tls_server.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <csignal>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace tessaway::e2e;

namespace {

bool validUtf8(const std::string &text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(text.data(), qsizetype(text.size())));
    return !decoder.hasError();
}

// This process's open files: their number, and how many are the engine's in-memory files.
struct OpenFiles {
    int all = 0, engineMemfds = 0;
};

OpenFiles openFiles()
{
    OpenFiles f;
    DIR *d = opendir("/proc/self/fd");
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++f.all;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "memfd:corlith"))
            ++f.engineMemfds;
    }
    closedir(d);
    return f;
}

constexpr const char *kResolvConf = "/etc/resolv.conf";
constexpr const char *kBackup = "/etc/resolv.conf.corlith-backup";

bool fileExists(const char *path)
{
    struct stat st{};
    return lstat(path, &st) == 0;
}

// Waits until /etc/resolv.conf holds `text` (or the time is up).
bool waitForResolvConf(const std::string &text, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (readFile(kResolvConf).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the file at `path` holds `text` (or the time is up).
bool waitForText(const std::string &path, const std::string &text, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (readFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The routes that engines add outside their devices (routing protocol 157), both families.
std::string ownRoutes()
{
    return run("ip route show table main proto 157") + run("ip -6 route show table main proto 157");
}

size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// A scripted AnyConnect "gateway" on 127.0.0.1 (the lab's server certificate): it takes one
// HTTPS connection after the other and answers each request as its script says. Its thread is
// joined by the destructor, which also ends a connection still open.
class FakeGateway : public ScriptedGateway {
public:
    enum class Script {
        BadStatusLine,   // every request: a status line that is not HTTP
        Forbidden,       // every request: 403 with raw bytes in the reason and the body
        TunnelRefused,   // login accepted; the tunnel refused (503) with raw bytes in X-Reason
        TunnelWithBadDns // login accepted; the tunnel opened with a DNS server of raw bytes
    };

    explicit FakeGateway(Script script) : ScriptedGateway("fake gateway"), m_script(script)
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeGateway() { stop(); }

private:
    static constexpr const char *kComplete =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<config-auth client=\"vpn\" type=\"complete\" aggregate-auth-version=\"2\">"
        "<session-token>fake-session</session-token><auth id=\"success\"><banner>Welcome</banner></auth></config-auth>";

    // One request: its first line (the body is read and dropped). "" when the connection ended.
    static std::string readRequest(SSL *ssl)
    {
        std::string data;
        char buf[4096];
        size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return "";
            data.append(buf, size_t(n));
        }
        size_t length = 0;
        for (const char *h : {"Content-Length:", "content-length:"})
            if (const size_t p = data.find(h); p != std::string::npos && p < end)
                length = std::stoul(data.substr(p + std::strlen(h)));
        while (data.size() < end + 4 + length) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return "";
            data.append(buf, size_t(n));
        }
        return data.substr(0, data.find("\r\n"));
    }

    static bool send(SSL *ssl, const std::string &text) { return SSL_write(ssl, text.data(), int(text.size())) == int(text.size()); }

    // Answers one request; false when the connection is to end.
    bool answer(SSL *ssl, const std::string &requestLine)
    {
        switch (m_script) {
        case Script::BadStatusLine:
            send(ssl, "HTTP/1.1 \xff\xfe gone\r\nContent-Length: 0\r\n\r\n");
            return false;
        case Script::Forbidden: {
            const std::string body = "denied \xff\xfe\xc0\xaf";
            send(ssl, "HTTP/1.1 403 Forbidden \xff\xfe\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            return false;
        }
        case Script::TunnelRefused:
        case Script::TunnelWithBadDns:
            break;
        }
        if (requestLine.rfind("CONNECT ", 0) != 0) {
            const std::string body = kComplete;
            return send(ssl, "HTTP/1.1 200 OK\r\nSet-Cookie: webvpn=fake-session; Secure\r\n"
                             "Content-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        if (m_script == Script::TunnelRefused) {
            send(ssl, "HTTP/1.1 503 Service Unavailable\r\nX-Reason: no \xff\xfe room\r\nContent-Length: 0\r\n\r\n");
            return false;
        }
        send(ssl, "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Version: 1\r\nX-CSTP-Address: 10.80.0.2\r\n"
                  "X-CSTP-Netmask: 255.255.255.0\r\nX-CSTP-DNS: 10.80.\xff\xfe.53\r\n"
                  "X-CSTP-Default-Domain: lab\xe9.test\r\nX-CSTP-MTU: 1300\r\nX-CSTP-DPD: 300\r\n"
                  "X-CSTP-Keepalive: 300\r\n\r\n");
        // The tunnel: whatever the client sends is taken and dropped until it hangs up.
        char buf[4096];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        return false;
    }

    void serve()
    {
        serveConnections(true, [this](SSL *ssl) {
            for (std::string line = readRequest(ssl); !line.empty() && answer(ssl, line); line = readRequest(ssl)) {
            }
            SSL_shutdown(ssl);
        });
    }

    Script m_script;
};

} // namespace

Q_DECLARE_METATYPE(FakeGateway::Script)

class TestEngineHygieneE2E : public QObject {
    Q_OBJECT

    std::string m_logDir;
    int m_case = 0;

    Json request()
    {
        return baseRequest(m_logDir + "/hygiene-" + std::to_string(++m_case) + ".log");
    }

    // A process of this test's own (see main) that connects with `req` and stays connected until
    // it is killed.
    pid_t startConnectedChild(const Json &req)
    {
        const std::string requestPath = m_logDir + "/child-request-" + std::to_string(m_case) + ".json";
        {
            std::ofstream(requestPath) << req.dump();
        }
        std::string self = "/proc/self/exe", mode = "--connect";
        char *argv[] = {self.data(), mode.data(), const_cast<char *>(requestPath.c_str()), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0)
            return -1;
        return child;
    }

    // Starts the engine the way `how` says, in this process or (corlithd) another, and lets it
    // do what it does at its start.
    void startEngine(const QString &how)
    {
        if (how == "initLogger") {
            EngineApi::get().initLogger();
        } else if (how == "vpnConnect") {
            Connection c(Json{{"host", nullptr}}); // ends at once; the clean-up comes first
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString("The profile has no gateway address."));
        } else {
            // The service takes back leftovers first, then finds no system bus in the lab and ends.
            std::string path = CORLITHD;
            char *argv[] = {path.data(), nullptr};
            pid_t pid = 0;
            QCOMPARE(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
            int wstatus = 0;
            QCOMPARE(waitpid(pid, &wstatus, 0), pid);
            QVERIFY(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1);
        }
    }

private slots:
    void initTestCase()
    {
        // The test's own gateway writes to connections the engine may already have closed: a
        // failed write, not the end of the test.
        std::signal(SIGPIPE, SIG_IGN);
        if (env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_logDir = env("LAB_DIR");
        EngineApi::get();
    }

    // A gateway that puts bytes that are not UTF-8 into what libopenconnect reports: the closing
    // message, every status report (during the connection and after it) and the log stay valid
    // UTF-8, with U+FFFD where the bytes were.
    void gatewayTextNotUtf8_data()
    {
        QTest::addColumn<FakeGateway::Script>("script");
        QTest::addColumn<QString>("closing"); // what the closing message starts with; "" for a tunnel
        QTest::addColumn<bool>("quoted");     // the closing message quotes the gateway's bytes
        QTest::newRow("status line") << FakeGateway::Script::BadStatusLine << "The login at 127.0.0.1:" << true;
        QTest::newRow("403 reason and body") << FakeGateway::Script::Forbidden << "The login at 127.0.0.1:" << false;
        QTest::newRow("tunnel refused with a reason") << FakeGateway::Script::TunnelRefused << "The gateway 127.0.0.1:" << true;
        QTest::newRow("DNS and domain of the tunnel") << FakeGateway::Script::TunnelWithBadDns << "" << false;
    }

    void gatewayTextNotUtf8()
    {
        QFETCH(FakeGateway::Script, script);
        QFETCH(QString, closing);
        QFETCH(bool, quoted);
        FakeGateway gateway(script);
        Json req = request();
        req["host"] = "127.0.0.1:" + std::to_string(gateway.port());
        req["caCert"] = nullptr;
        req["insecureSkipVerify"] = true;
        req["routes"] = "10.80.0.0/24";
        req["logLevel"] = "Trace";
        const std::string logPath = req["logPath"];
        std::string message;
        {
            Connection c(req);
            if (closing.isEmpty()) {
                QVERIFY2(waitForState(c, "connected"), c.finished() ? escaped(c.result()).c_str() : "no tunnel in time");
                const std::string report = EngineApi::get().vpnStatus();
                QVERIFY2(validUtf8(report), escaped(report).c_str());
                const Json s = Json::parse(report);
                QVERIFY2(s["dns"].get<std::string>().find("\xef\xbf\xbd") != std::string::npos, escaped(report).c_str());
                EngineApi::get().vpnDisconnect();
            }
            QVERIFY2(c.finished(20s), "vpnConnect did not end");
            message = c.result();
        }
        QVERIFY2(validUtf8(message), escaped(message).c_str());
        QVERIFY2(message.rfind(closing.toStdString(), 0) == 0, escaped(message).c_str());
        if (quoted)
            QVERIFY2(message.find("\xef\xbf\xbd") != std::string::npos, escaped(message).c_str());
        // The report keeps working after the connection.
        for (int i = 0; i < 2; ++i) {
            const std::string report = EngineApi::get().vpnStatus();
            QVERIFY2(validUtf8(report), escaped(report).c_str());
            QCOMPARE(QString::fromStdString(Json::parse(report).value("state", "")), QString("disconnected"));
        }
        const std::string log = readFile(logPath);
        QVERIFY2(!log.empty(), "the engine wrote no log");
        QVERIFY2(validUtf8(log), escaped(log).c_str());
        QVERIFY2(log.find("\xef\xbf\xbd") != std::string::npos, "the gateway's bytes are not in the log");
    }

    // Certificate logins cut short by a disconnect: the engine logs the session it leaves at the
    // gateway off, and must not leave an open file behind (the PKCS#12 and the CA live in memory
    // files) however often that happens.
    void certificateLoginsCutShortLeaveNoFiles()
    {
        Json req = request();
        req["username"] = "certuser";
        req["password"] = nullptr;
        req["certificate"] = base64File(m_logDir + "/client-nopass.p12");
        req["certKey"] = "certuser.p12";
        const std::string logPath = req["logPath"];
        const auto cutShort = [&req] {
            Connection c(req);
            if (!waitForEntry(c) && !c.finished())
                return false;
            // Like the application: repeated until vpnConnect has returned.
            for (int i = 0; i < 2000 && !c.finished(10ms); ++i)
                EngineApi::get().vpnDisconnect();
            return c.finished() && c.result().empty();
        };
        QVERIFY(cutShort()); // the first round opens what stays open anyway (the log, libraries' files)
        const OpenFiles before = openFiles();
        for (int round = 0; round < 100; ++round)
            QVERIFY2(cutShort(), ("round " + std::to_string(round)).c_str());
        const OpenFiles after = openFiles();
        QCOMPARE(after.engineMemfds, 0);
        QVERIFY2(after.all <= before.all, (std::to_string(before.all) + " open files before, " + std::to_string(after.all) + " after").c_str());
        // The disconnects did meet logins that went through (the case this is about).
        QVERIFY(occurrences(readFile(logPath), "Logging off the session the cancelled login left at the gateway") >= 10);
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_MAIN")));
    }

    // The engine frees the request when vpnConnect returns; its secrets are wiped as soon as it
    // has been read, so they do not sit in it for the life of the connection.
    void requestWipedOnceRead()
    {
        Json req = request();
        req["certificate"] = nullptr;
        const std::string text = req.dump();
        const size_t size = text.size();
        char *buf = static_cast<char *>(std::malloc(size + 1));
        std::memcpy(buf, text.c_str(), size + 1);
        auto result = std::async(std::launch::async, [buf] { return std::string(EngineApi::get().vpnConnect(buf)); });
        bool connected = false;
        for (int i = 0; i < 750 && !connected && result.wait_for(20ms) != std::future_status::ready; ++i)
            connected = status().value("state", "") == "connected";
        // Still the engine's until vpnConnect returns.
        const std::string left(buf, size);
        EngineApi::get().vpnDisconnect();
        QVERIFY(result.wait_for(20s) == std::future_status::ready);
        QCOMPARE(QString::fromStdString(result.get()), QString());
        QVERIFY(connected);
        QVERIFY2(left.find("alice-Secr3t") == std::string::npos, "the password is still in the request");
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_MAIN")));
    }

    // The log file is for root only: made 0600, and a file that was there with wider rights is
    // tightened.
    void logFileIsPrivate_data()
    {
        QTest::addColumn<int>("existingMode"); // -1: no file yet
        QTest::newRow("new file") << -1;
        QTest::newRow("existing 0644 file") << 0644;
        QTest::newRow("existing 0666 file") << 0666;
    }

    void logFileIsPrivate()
    {
        QFETCH(int, existingMode);
        Json req = request();
        req["password"] = "wrong-Passw0rd"; // a short connection
        const std::string logPath = req["logPath"];
        const mode_t oldMask = umask(022);
        if (existingMode >= 0) {
            const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            fchmod(fd, mode_t(existingMode));
            close(fd);
        }
        {
            Connection c(req);
            QVERIFY(c.finished(20s));
            QCOMPARE(QString::fromStdString(c.result()), QString("The gateway rejected the user name or password."));
        }
        umask(oldMask);
        struct stat st{};
        QCOMPARE(stat(logPath.c_str(), &st), 0);
        QVERIFY(st.st_size > 0);
        QCOMPARE(QString::number(st.st_mode & 07777, 8), QString("600"));
    }

    // The lab's DNS instance offers 192.0.2.53 and the domain lab.test. Without systemd-resolved
    // they go into /etc/resolv.conf while the tunnel runs, the previous file is kept beside it,
    // and the disconnect puts it back as it was; unless another program (a network manager)
    // has written its own file meanwhile: that one stays, and the backup goes.
    void dnsSetWhileConnectedAndRestored_data()
    {
        QTest::addColumn<QString>("rewritten"); // what another program writes while the tunnel runs
        QTest::newRow("left to the tunnel") << QString();
        QTest::newRow("rewritten by another program") << QStringLiteral("# another program's\nnameserver 198.51.100.53\n");
    }

    void dnsSetWhileConnectedAndRestored()
    {
        QFETCH(QString, rewritten);
        const std::string before = readFile(kResolvConf);
        QVERIFY(!fileExists(kBackup));
        Json req = request();
        req["host"] = env("LAB_GATEWAY") + ":5443";
        {
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no tunnel in time");
            QCOMPARE(QString::fromStdString(status()["dns"]), QString("192.0.2.53"));
            const std::string conf = readFile(kResolvConf);
            QVERIFY2(conf.find("\nnameserver 192.0.2.53\n") != std::string::npos, conf.c_str());
            QVERIFY2(conf.find("\nsearch lab.test\n") != std::string::npos, conf.c_str());
            QVERIFY2(conf.find("nameserver", 0) == conf.find("nameserver 192.0.2.53"), conf.c_str()); // no other server
            QCOMPARE(QString::fromStdString(readFile(kBackup)), QString::fromStdString(before));
            if (!rewritten.isEmpty()) {
                std::ofstream(std::string(kResolvConf) + ".other") << rewritten.toStdString();
                QCOMPARE(rename((std::string(kResolvConf) + ".other").c_str(), kResolvConf), 0);
            }
            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
        const std::string after = readFile(kResolvConf);
        if (!rewritten.isEmpty())
            std::ofstream(kResolvConf) << before; // for the cases after this one
        QCOMPARE(QString::fromStdString(after), rewritten.isEmpty() ? QString::fromStdString(before) : rewritten);
        QVERIFY(!fileExists(kBackup));
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_DPD")));
    }

    // Another engine process started while a tunnel is up (a root client's initLogger, a
    // connect that ends at once or one refused at its tunnel step, the connection service
    // starting) finds the tunnel's DNS and its routes outside the device, and leaves them: their
    // owner is alive. Once the process that set them is killed, the same start takes back what
    // it left: /etc/resolv.conf (every one of them), and the routes (those that run the session
    // code; a connect takes them back anyway).
    void dnsRestoredAfterKill_data()
    {
        QTest::addColumn<QString>("restorer");
        QTest::addColumn<bool>("takesRoutes");
        QTest::newRow("initLogger") << "initLogger" << false;
        QTest::newRow("vpnConnect") << "vpnConnect" << true;
        QTest::newRow("corlithd") << "corlithd" << true;
    }

    void dnsRestoredAfterKill()
    {
        QFETCH(QString, restorer);
        QFETCH(bool, takesRoutes);
        const std::string before = readFile(kResolvConf);
        QVERIFY(!fileExists(kBackup));
        QCOMPARE(QString::fromStdString(ownRoutes()), QString());
        Json req = request();
        req["host"] = env("LAB_GATEWAY") + ":5443";
        const pid_t child = startConnectedChild(req);
        QVERIFY(child > 0);
        const bool set = waitForResolvConf("nameserver 192.0.2.53", 15s);
        const std::string tunnelConf = readFile(kResolvConf);
        const std::string tunnelRoutes = ownRoutes();
        startEngine(restorer); // the owner is alive
        std::string refused = "(not tried)";
        if (set && restorer == "vpnConnect") {
            // A connect that reaches its tunnel step is refused, and changes nothing either.
            Connection c(req);
            refused = c.finished(20s) ? c.result() : "(no end in time)";
        }
        const std::string confAfter = readFile(kResolvConf), routesAfter = ownRoutes();
        const bool backupAfter = fileExists(kBackup);
        kill(child, SIGKILL);
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        QVERIFY2(set, "the child's tunnel never set the DNS");
        QVERIFY(WIFSIGNALED(wstatus));
        // The full tunnel's routes outside its device: the gateway's host route, IPv6 closed.
        QVERIFY2(tunnelRoutes.find(env("LAB_GATEWAY") + " ") != std::string::npos, tunnelRoutes.c_str());
        QVERIFY2(tunnelRoutes.find("unreachable ::/1") != std::string::npos, tunnelRoutes.c_str());
        QVERIFY2(tunnelRoutes.find("unreachable 8000::/1") != std::string::npos, tunnelRoutes.c_str());
        if (restorer == "vpnConnect")
            QCOMPARE(QString::fromStdString(refused),
                     QString("Another process's VPN tunnel is up on this system; end it first."));
        QCOMPARE(QString::fromStdString(confAfter), QString::fromStdString(tunnelConf));
        QVERIFY(backupAfter);
        QCOMPARE(QString::fromStdString(routesAfter), QString::fromStdString(tunnelRoutes));
        // What the killed process left: the tunnel's file and the backup, and its routes.
        QVERIFY(readFile(kResolvConf).find("nameserver 192.0.2.53") != std::string::npos);
        QCOMPARE(QString::fromStdString(readFile(kBackup)), QString::fromStdString(before));

        startEngine(restorer); // the owner is gone
        QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(before));
        QVERIFY(!fileExists(kBackup));
        if (takesRoutes)
            QCOMPARE(QString::fromStdString(ownRoutes()), QString());
        else
            startEngine("vpnConnect"); // the next case wants IPv6 back
        QCOMPARE(QString::fromStdString(ownRoutes()), QString());
        // The killed process never logged off: its session stays at the gateway until it times
        // out. It is cleared here and is not this case's fault.
        clearGateway(env("LAB_OCCTL_DPD"));
    }

    // A tunnel's process killed while the tunnel reconnects (its link down): its DNS and the
    // routes outside its device were kept for the reconnect, and the next start of an engine
    // takes them back, whether the link is back by then or still down. (The gateway's host route
    // goes with the link; closing IPv6 stays.)
    void killedWhileReconnecting_data()
    {
        QTest::addColumn<QString>("restorer");
        QTest::addColumn<bool>("linkBack");
        QTest::newRow("vpnConnect, the link back") << "vpnConnect" << true;
        QTest::newRow("corlithd, the link still down") << "corlithd" << false;
    }

    void killedWhileReconnecting()
    {
        QFETCH(QString, restorer);
        QFETCH(bool, linkBack);
        const std::string before = readFile(kResolvConf);
        QVERIFY(!fileExists(kBackup));
        QCOMPARE(QString::fromStdString(ownRoutes()), QString());
        const std::string link = env("LAB_CLIENT_LINK");
        // A link set down loses its IPv6 address and routes: put back as the lab made them.
        const std::string v6 = run("ip -6 -o addr show dev " + link + " scope global");
        const auto linkUp = qScopeGuard([&] {
            run("ip link set " + link + " up");
            for (size_t p = v6.find("inet6 "); p != std::string::npos; p = v6.find("inet6 ", p + 1))
                run("ip -6 addr replace " + v6.substr(p + 6, v6.find(' ', p + 6) - p - 6) + " dev " + link + " nodad");
            run("ip -6 route replace default via " + env("LAB_GATEWAY6") + " dev " + link);
        });
        Json req = request();
        req["host"] = env("LAB_GATEWAY") + ":5443";
        const std::string logPath = req["logPath"];
        const pid_t child = startConnectedChild(req);
        QVERIFY(child > 0);
        const bool set = waitForResolvConf("nameserver 192.0.2.53", 15s);
        const std::string tunnelConf = readFile(kResolvConf);
        run("ip link set " + link + " down");
        const bool reconnecting = set && waitForText(logPath, " is reconnecting", 10s);
        const std::string reconnectingConf = readFile(kResolvConf), reconnectingRoutes = ownRoutes();
        kill(child, SIGKILL);
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        QVERIFY2(set, "the child's tunnel never set the DNS");
        QVERIFY2(reconnecting, readFile(logPath).c_str());
        QVERIFY(WIFSIGNALED(wstatus));
        // What the reconnect kept, and the killed process left.
        QCOMPARE(QString::fromStdString(reconnectingConf), QString::fromStdString(tunnelConf));
        QVERIFY2(reconnectingRoutes.find("unreachable ::/1") != std::string::npos, reconnectingRoutes.c_str());
        QVERIFY2(reconnectingRoutes.find("unreachable 8000::/1") != std::string::npos, reconnectingRoutes.c_str());
        QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(tunnelConf));
        QCOMPARE(QString::fromStdString(readFile(kBackup)), QString::fromStdString(before));
        QCOMPARE(QString::fromStdString(ownRoutes()), QString::fromStdString(reconnectingRoutes));

        if (linkBack)
            run("ip link set " + link + " up");
        startEngine(restorer); // the owner is gone
        QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(before));
        QVERIFY(!fileExists(kBackup));
        QCOMPARE(QString::fromStdString(ownRoutes()), QString());
        // The killed process never logged off (as in dnsRestoredAfterKill).
        clearGateway(env("LAB_OCCTL_DPD"));
    }

    // Where /etc/resolv.conf is a mount point of its own (containers bind-mount it there), no
    // file can be renamed over it: the tunnel's DNS goes into it in place, and so does the
    // previous text at the end, at the disconnect or, after the process was killed, at the next
    // start of the engine. (The mount is this test's, in the lab's private mount namespace.)
    void dnsRestoredOverBindMount_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("disconnect") << false;
        QTest::newRow("process killed, then initLogger") << true;
    }

    void dnsRestoredOverBindMount()
    {
        QFETCH(bool, killed);
        struct stat st{};
        QVERIFY2(lstat(kResolvConf, &st) == 0 && S_ISREG(st.st_mode), "/etc/resolv.conf is not a plain file in the lab");
        QVERIFY(!fileExists(kBackup));
        const std::string bound = m_logDir + "/bound-resolv.conf";
        const std::string before = "# the container's own\nnameserver 198.51.100.53\n";
        {
            std::ofstream(bound) << before;
        }
        QCOMPARE(mount(bound.c_str(), kResolvConf, nullptr, MS_BIND, nullptr), 0);
        const auto unmount = qScopeGuard([] {
            umount2(kResolvConf, MNT_DETACH);
            unlink(kBackup); // left only when a check above failed: the next cases start without it
        });
        QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(before));
        Json req = request();
        req["host"] = env("LAB_GATEWAY") + ":5443";

        if (!killed) {
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no tunnel in time");
            const std::string conf = readFile(bound); // written through the mount, not beside it
            QVERIFY2(conf.find("\nnameserver 192.0.2.53\n") != std::string::npos, conf.c_str());
            QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(conf));
            QCOMPARE(QString::fromStdString(readFile(kBackup)), QString::fromStdString(before));
            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
        } else {
            const pid_t child = startConnectedChild(req);
            QVERIFY(child > 0);
            const bool set = waitForResolvConf("nameserver 192.0.2.53", 15s);
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            clearGateway(env("LAB_OCCTL_DPD")); // the killed process never logged off
            QVERIFY2(set, "the child's tunnel never set the DNS");
            QVERIFY(readFile(bound).find("nameserver 192.0.2.53") != std::string::npos);
            QCOMPARE(QString::fromStdString(readFile(kBackup)), QString::fromStdString(before));
            EngineApi::get().initLogger();
        }
        QCOMPARE(QString::fromStdString(readFile(bound)), QString::fromStdString(before));
        QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(before));
        QVERIFY(!fileExists(kBackup));
        QVERIFY(waitForNoSessions(env("LAB_OCCTL_DPD")));
    }

    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_logDir.empty())
            return;
        for (const char *sock : {"LAB_OCCTL_MAIN", "LAB_OCCTL_DPD"}) {
            const std::string left = clearGateway(env(sock));
            if (!left.empty())
                QFAIL(("the gateway still holds " + left).c_str());
        }
    }
};

// `--connect <request file>`: a process of its own that connects and stays connected until it is
// killed (dnsRestoredAfterKill).
int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--connect") {
        const std::string text = readFile(argv[2]);
        char *request = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(request, text.c_str(), text.size() + 1);
        std::puts(EngineApi::get().vpnConnect(request));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestEngineHygieneE2E test;
    QTEST_SET_MAIN_SOURCE_PATH
    return tessaway::testing::runStatus(QTest::qExec(&test, argc, argv));
}
#include "tst_engine_hygiene_e2e.moc"

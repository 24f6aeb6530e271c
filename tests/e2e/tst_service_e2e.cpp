// The connection service (corlithd, the real binary) on a private system-like bus, against the
// lab's gateway. The bus is a dbus-daemon of the test's own, with the system bus's default
// policy, the service's own policy file (data/) and an activation file that starts the service
// as root on the first call. A stand-in for polkit answers on that bus (the real polkitd takes
// its place in one test). The callers are unprivileged users (throwaway uids, through setpriv)
// running tests/e2e/service_client.cpp; the login is done here with the engine's session code,
// as the library does it.
#include "engine_client.h"
#include "lab_credentials.h"
#include "lab_mounts.h"

#include "../desktop/fakeauthority.h"
#include "corlith_closing.h"
#include "session.h"
#include "tunnelrequest.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <csignal>
#include <regex>
#include <sys/stat.h>

using namespace tessaway::e2e;
namespace engine = tessaway::corlith;

namespace {

constexpr uid_t kUser = 40001;
constexpr uid_t kOtherUser = 40002;

// One caller: service_client as `uid`, driven line by line.
class Caller {
public:
    // `program`: service_client (the bus interface itself) or engine_caller (libcorlith.so);
    // `systemBus`: another system bus address than the test's.
    explicit Caller(uid_t uid, const char *program = SERVICE_CLIENT, const std::string &systemBus = {})
    {
        if (!systemBus.empty()) {
            QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
            e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromStdString(systemBus));
            m_process.setProcessEnvironment(e);
        }
        m_process.setProgram(QStringLiteral("setpriv"));
        m_process.setArguments({QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                QStringLiteral("--clear-groups"), QString::fromLatin1(program)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        m_started = m_process.waitForStarted() && next("ready", 5000).has_value();
    }
    ~Caller()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool started() const { return m_started; }
    void send(const std::string &line)
    {
        m_process.write(QByteArray::fromStdString(line + "\n"));
        m_process.waitForBytesWritten(5000);
    }
    // The next answer line that starts with `prefix`, waiting up to `ms` while the test's own
    // event loop runs (the stand-in for polkit lives on it).
    std::optional<std::string> next(const std::string &prefix, int ms = 20000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            while (m_process.canReadLine()) {
                const std::string line = m_process.readLine().trimmed().toStdString();
                if (line.rfind(prefix, 0) == 0)
                    return line.size() > prefix.size() ? line.substr(prefix.size() + 1) : std::string();
                m_others.push_back(line);
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process.waitForReadyRead(20);
        }
    }
    Json status()
    {
        send("status");
        const auto r = next("status reply");
        return r ? Json::parse(*r) : Json();
    }
    std::string name()
    {
        send("name");
        return next("name").value_or("");
    }
    qint64 pid() const { return m_process.processId(); }
    void kill() { m_process.kill(); m_process.waitForFinished(5000); }

private:
    QProcess m_process;
    bool m_started = false;
    std::vector<std::string> m_others;
};

// A private system-like bus in `dir` (its policy from service-bus.conf.in), its standard error
// (and so the activated service's log) into `log`: its address, or "" when it did not start.
std::string startBus(const std::string &dir, QProcess &daemon, const std::string &log)
{
    std::string conf = readFile(SOURCE_DIR "/tests/e2e/service-bus.conf.in");
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"@DIR@", dir}, {"@SOURCE_DIR@", SOURCE_DIR}})
        for (size_t p = conf.find(key); p != std::string::npos; p = conf.find(key))
            conf.replace(p, key.size(), value);
    {
        std::ofstream f(dir + "/bus.conf");
        f << conf;
    }
    daemon.setProgram(QStringLiteral("dbus-daemon"));
    daemon.setArguments({QStringLiteral("--config-file=%1/bus.conf").arg(QString::fromStdString(dir)), QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1")});
    daemon.setStandardErrorFile(QString::fromStdString(log));
    daemon.start();
    if (!daemon.waitForStarted() || !daemon.waitForReadyRead(5000))
        return {};
    return daemon.readLine().trimmed().toStdString();
}

// A process that has ended (gone, or not yet reaped by its parent).
bool processEnded(int pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

bool waitUntil(const std::function<bool()> &done, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return done();
}

} // namespace

class TestServiceE2E : public QObject {
    Q_OBJECT

    std::string m_dir;     // the bus's folder in the lab
    QProcess m_daemon;     // the private system bus
    std::string m_address; // its address
    std::unique_ptr<FakeAuthority> m_authority;
    std::vector<std::string> m_polkitMounts; // polkit's folders the lab's own are mounted over now
    static constexpr const char *kPolkitd = "/usr/lib/polkit-1/polkitd";
    std::vector<std::string> m_cookies;

    // The process that has the service's name on the bus now (0: none).
    static int serviceProcess()
    {
        const std::string pid = run("dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID string:com.brannox.Corlith1 2>/dev/null");
        return pid.empty() ? 0 : std::atoi(pid.substr(pid.find_last_of(' ') + 1).c_str());
    }

    // A login as the library does it: the tunnel request's text.
    std::string logIn() { return logIn(baseRequest(m_dir + "/login.log")); }
    std::string logIn(const Json &request)
    {
        std::string text = request.dump();
        engine::Session login;
        std::string closing;
        auto t = login.logIn(text.data(), closing);
        if (!t)
            return "login failed: " + closing;
        m_cookies.push_back(t->cookie);
        std::string json = engine::tunnelRequestJson(*t);
        t->wipeSecrets();
        return json;
    }

    static void logOff(const std::string &tunnelRequest)
    {
        engine::Session s;
        s.cancel();
        s.runTunnel(tunnelRequest);
    }

    // The service's unique name on the bus now.
    static std::string serviceName()
    {
        const std::string name = run("dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                     "org.freedesktop.DBus.GetNameOwner string:com.brannox.Corlith1 2>/dev/null");
        const size_t start = name.find_first_not_of(" \n");
        return start == std::string::npos ? std::string() : name.substr(start, name.find_last_not_of(" \n") + 1 - start);
    }

    std::string serviceLog() const { return readFile(m_dir + "/bus.log"); }

    // The unique name of the latest tunnel's owner, as the service logged it.
    std::string latestTunnelOwner() const
    {
        const std::string log = serviceLog();
        static const std::regex tunnel(R"(Tunnel \d+ for (:[0-9.]+) \(uid)");
        std::string owner;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), tunnel); it != std::sregex_iterator(); ++it)
            owner = (*it)[1];
        return owner;
    }

    static std::string tunDevices() { return run("ip -o link show type tun"); }

    // Ends the service that runs now and makes `text` its activation file: the next call starts
    // that. False when the old one does not end.
    bool activateService(const std::string &activation, const std::string &text)
    {
        if (const int pid = serviceProcess())
            ::kill(pid, SIGTERM);
        std::ofstream(activation) << text;
        run("dbus-send --system --type=method_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig");
        return waitUntil([] { return serviceProcess() == 0; });
    }

private slots:
    void initTestCase()
    {
        if (env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_dir = env("LAB_DIR") + "/sysbus";
        // The bus accepts only users it can look up: two throwaway accounts, in the lab's private
        // overlay of /etc (never the host's own).
        QVERIFY2(run("findmnt -n -o FSTYPE /etc").find("overlay") == 0, "/etc is not the lab's overlay");
        {
            std::ofstream passwd("/etc/passwd", std::ios::app), group("/etc/group", std::ios::app);
            for (uid_t id : {kUser, kOtherUser}) {
                passwd << "tsw" << id << ":x:" << id << ":" << id << "::/nonexistent:/usr/sbin/nologin\n";
                group << "tsw" << id << ":x:" << id << ":\n";
            }
        }
        QVERIFY(mkdir(m_dir.c_str(), 0755) == 0 && mkdir((m_dir + "/services").c_str(), 0755) == 0);
        {
            // A short wait for polkit (4 s instead of minutes), so that a test can outlast it.
            std::ofstream f(m_dir + "/services/com.brannox.Corlith1.service");
            f << "[D-BUS Service]\nName=com.brannox.Corlith1\nExec=" CORLITHD
                 " --idle-exit=2 --debug --authorization-timeout=4\nUser=root\n";
        }
        m_address = startBus(m_dir, m_daemon, m_dir + "/bus.log"); // the service's log too
        QVERIFY(!m_address.empty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(m_address));
        m_authority = std::make_unique<FakeAuthority>(QString::fromStdString(m_address), QStringLiteral("authority"));
        QVERIFY(m_authority->start());
    }

    void init()
    {
        if (m_address.empty())
            return;
        QVERIFY2(restoreAuthority(), "the stand-in for polkit cannot take polkit's name on the bus");
        m_authority->checks.clear();
        m_authority->cancellations.clear();
        m_authority->answer = FakeAuthority::Answer{};
        m_authority->answer.authorized = true;
    }

    // An unprivileged user connects through the service: traffic, status figures, and only
    // that caller can read or end the tunnel.
    void connectsAsUser()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        Caller owner(kUser), other(kOtherUser), sameUser(kUser);
        QVERIFY(owner.started() && other.started() && sameUser.started());
        owner.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        const std::string device = s["device"];
        QVERIFY(deviceExists(device));
        QVERIFY2(roundTrip("10.77.0.1"), "no traffic through the tunnel");
        QVERIFY(waitUntil([&] { return owner.status()["Stat"]["bytesSent"].get<uint64_t>() > 0; }));

        // polkit was asked about the caller as the bus knows it.
        QCOMPARE(int(m_authority->checks.size()), 1);
        const auto &check = m_authority->checks.first();
        QCOMPARE(check.actionId, QStringLiteral("com.brannox.corlith.connect"));
        QCOMPARE(check.subjectKind, QStringLiteral("system-bus-name"));
        QCOMPARE(check.subjectDetails.value(QStringLiteral("name")).toString(), QString::fromStdString(owner.name()));

        // Another user, or another process of the same user, sees nothing and ends nothing.
        for (Caller *c : {&other, &sameUser}) {
            QCOMPARE(QString::fromStdString(c->status().value("state", "")), QStringLiteral("disconnected"));
            c->send("disconnect");
            QCOMPARE(QString::fromStdString(c->next("disconnect reply").value_or("?")), QStringLiteral("0"));
        }
        QCOMPARE(QString::fromStdString(owner.status().value("state", "")), QStringLiteral("connected"));

        owner.send("disconnect");
        QCOMPARE(QString::fromStdString(owner.next("disconnect reply").value_or("?")), QStringLiteral("1"));
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")), QString());
        QVERIFY2(!deviceExists(device), "the tun device outlived the tunnel");
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // The real tunnel process against a gateway that pushes a route over half the client's own
    // network (the split instance's route for certuser, 192.0.2.0/25, beside the client's
    // 192.0.2.2/24): the service refuses that configure and sets up nothing, the tunnel ends
    // with the service's closing message, and the process logs the session off at the gateway.
    void gatewayRouteOverClientNetworkRefused()
    {
        Json req = baseRequest(m_dir + "/login.log");
        req["host"] = env("LAB_GATEWAY") + ":6443";
        req["username"] = "certuser";
        req["password"] = "certpass";
        const std::string request = logIn(req);
        QVERIFY2(request.front() == '{', request.c_str());
        const std::string routesBefore = run("ip route; ip -6 route");
        Caller owner(kUser);
        QVERIFY(owner.started());
        owner.send("connect " + request);
        char text[2048];
        std::snprintf(text, sizeof text, CORLITH_CLOSING_NETWORK_REFUSED_FMT,
                      "the route 192.0.2.0/25 would take this machine's own network 192.0.2.0/24 into the tunnel");
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")), QString::fromUtf8(text));
        QCOMPARE(tunDevices(), std::string());
        QCOMPARE(run("ip route; ip -6 route"), routesBefore);
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_SPLIT")), "the gateway still holds the session");
    }

    // A caller that dies takes its tunnel with it: no device, no route left behind.
    void callerKilledEndsTunnel()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        const std::string routesBefore = run("ip route; ip -6 route");
        Caller owner(kUser);
        QVERIFY(owner.started());
        owner.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        owner.kill();
        QVERIFY2(waitUntil([] { return tunDevices().empty(); }), "the tun device outlived its caller");
        QCOMPARE(run("ip route; ip -6 route"), routesBefore);
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // No process that speaks to the gateway has any privilege: each one with a TCP or UDP
    // connection to it runs under another uid than root, with no groups, no capabilities (not
    // even in its bounding set) and no_new_privs; the service keeps only what sets up the
    // network. That process killed under the tunnel ends it with a closing message and leaves
    // no device or route.
    void gatewaySideUnprivileged()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        const std::string routesBefore = run("ip route; ip -6 route");
        Caller owner(kUser);
        QVERIFY(owner.started());
        owner.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        QVERIFY2(roundTrip("10.77.0.1"), "no traffic through the tunnel");

        const auto field = [](int pid, const std::string &name) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(f, line);)
                if (line.rfind(name + ":", 0) == 0)
                    return QString::fromStdString(line.substr(name.size() + 1)).simplified().toStdString();
            return std::string("(none)");
        };
        std::set<int> speakers;
        const std::string sockets = run("ss -tunpH");
        std::istringstream lines(sockets);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" " + env("LAB_GATEWAY") + ":") == std::string::npos)
                continue;
            for (size_t p = line.find("pid="); p != std::string::npos; p = line.find("pid=", p + 4))
                speakers.insert(std::atoi(line.c_str() + p + 4));
        }
        QVERIFY2(!speakers.empty(), ("no process speaks to the gateway:\n" + sockets).c_str());
        for (int pid : speakers) {
            const std::string who = "pid " + std::to_string(pid) + " (" + field(pid, "Name") + ")";
            for (const char *ids : {"Uid", "Gid"}) { // real, effective, saved, file system
                std::istringstream in(field(pid, ids));
                int count = 0;
                for (long id; in >> id; ++count)
                    QVERIFY2(id != 0, (who + " runs with " + ids + " " + field(pid, ids)).c_str());
                QCOMPARE(count, 4);
            }
            QCOMPARE(field(pid, "Groups"), std::string());
            for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
                QVERIFY2(field(pid, set) == "0000000000000000", (who + " has " + set + " " + field(pid, set)).c_str());
            QCOMPARE(field(pid, "NoNewPrivs"), std::string("1"));
            QCOMPARE(field(pid, "Seccomp"), std::string("2")); // its own filter
        }

        // CAP_KILL, CAP_SETGID, CAP_SETUID, CAP_SETPCAP, CAP_NET_ADMIN.
        const std::string kept = "00000000000011e0";
        const int service = serviceProcess();
        QVERIFY(service > 1);
        QCOMPARE(field(service, "CapEff"), kept);
        QCOMPARE(field(service, "CapPrm"), kept);
        QCOMPARE(field(service, "CapBnd"), kept);

        // Both hold the session cookie: neither leaves a core dump, and no other process of its
        // uid reads its memory (for the service, one of root's without CAP_SYS_PTRACE), as a
        // process that is not dumpable.
        const auto coreLimit = [](int pid) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
            for (std::string line; std::getline(f, line);)
                if (line.rfind("Max core file size", 0) == 0)
                    return QString::fromStdString(line).simplified().toStdString();
            return std::string("(none)");
        };
        const auto memoryReadable = [&field](int pid) {
            const std::string uid = field(pid, "Uid").substr(0, field(pid, "Uid").find(' '));
            const std::string as = uid == "0" ? "setpriv --bounding-set=-sys_ptrace "
                                              : "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
            return run(as + "dd if=/proc/" + std::to_string(pid) + "/mem count=0 status=none 2>/dev/null && echo readable");
        };
        for (int pid : speakers) {
            QCOMPARE(coreLimit(pid), std::string("Max core file size 0 0 bytes"));
            QVERIFY2(memoryReadable(pid).empty(), ("another process of its uid reads the memory of tunnel process " + std::to_string(pid)).c_str());
        }
        QCOMPARE(coreLimit(service), std::string("Max core file size 0 0 bytes"));
        QVERIFY2(memoryReadable(service).empty(), "another process of root's reads the service's memory");

        for (int pid : speakers)
            ::kill(pid, SIGKILL);
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")),
                 QStringLiteral("The tunnel ended: its process stopped unexpectedly."));
        QVERIFY2(waitUntil([] { return tunDevices().empty(); }), "the tun device outlived the tunnel's process");
        QCOMPARE(run("ip route; ip -6 route"), routesBefore);
        QCOMPARE(QString::fromStdString(owner.status().value("state", "")), QStringLiteral("disconnected"));
        logOff(request); // the killed process could not log its session off
    }

    // polkit says no, or gives no yes (an error: the prompt cancelled, an action it does not
    // know, polkitd failing; an answer of another type): a plain error, and nothing started.
    void deniedAuthorization_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("challenge");
        QTest::addColumn<QString>("errorName");
        QTest::addColumn<QString>("expected");
        const QString refused = QStringLiteral("error com.brannox.Corlith1.Error.NotAuthorized ");
        const auto error = FakeAuthority::Answer::error;
        QTest::newRow("no") << int(FakeAuthority::Answer::result) << false << QString()
                            << refused + "Starting a VPN connection was not authorized.";
        QTest::newRow("no, a prompt possible") << int(FakeAuthority::Answer::result) << true << QString()
                                               << refused + "Starting a VPN connection was not authorized.";
        for (const char *name : {"org.freedesktop.PolicyKit1.Error.Cancelled", "org.freedesktop.PolicyKit1.Error.Failed",
                                 "org.freedesktop.DBus.Error.NoReply"})
            QTest::newRow(name) << int(error) << false << QString::fromLatin1(name)
                                << refused + "The authorization could not be checked (" + QString::fromLatin1(name) + ").";
        QTest::newRow("an answer of another type") << int(FakeAuthority::Answer::wrongType) << false << QString()
                                                   << refused + "The authorization could not be checked (polkit answered something else).";
    }

    void deniedAuthorization()
    {
        QFETCH(int, kind);
        QFETCH(bool, challenge);
        QFETCH(QString, errorName);
        QFETCH(QString, expected);
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        m_authority->answer.kind = FakeAuthority::Answer::Kind(kind);
        m_authority->answer.authorized = false;
        m_authority->answer.challenge = challenge;
        m_authority->answer.errorName = errorName;
        m_authority->answer.errorText = QStringLiteral("as polkit says it");
        Caller c(kUser);
        QVERIFY(c.started());
        c.send("connect " + request);
        QCOMPARE(QString::fromStdString(c.next("connect").value_or("(none)")), expected);
        QCOMPARE(int(m_authority->checks.size()), 1);
        QCOMPARE(tunDevices(), std::string());
        QCOMPARE(QString::fromStdString(c.status().value("state", "")), QStringLiteral("disconnected"));
        QVERIFY2(latestTunnelOwner() != c.name(), "a tunnel was started for the caller");
        logOff(request);
    }

    // A caller waits for polkit (a prompt open) with one Connect at a time; one that leaves
    // meanwhile gets no tunnel, even when polkit then says yes.
    void authorizationPending()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        m_authority->answer.kind = FakeAuthority::Answer::held;
        Caller c(kUser);
        QVERIFY(c.started());
        c.send("connect " + request);
        QVERIFY(waitUntil([this] { return m_authority->checks.size() == 1; }));
        c.send("connect " + request);
        QCOMPARE(QString::fromStdString(c.next("connect error").value_or("(none)")),
                 QStringLiteral("com.brannox.Corlith1.Error.Busy Another connection is waiting for its authorization."));
        const std::string name = c.name();
        c.kill();
        FakeAuthority::Answer yes;
        yes.authorized = true;
        m_authority->answerHeld(yes);
        QVERIFY2(waitUntil([&] { return serviceLog().find(name + " left the bus before its tunnel could start") != std::string::npos; }),
                 "the service did not drop the authorization of a caller that left");
        QCOMPARE(tunDevices(), std::string());
        logOff(request);
    }

    // polkit's yes comes after the caller left, but before the service heard that it did (the
    // service held still meanwhile, so that its bus queue has the answer first): no tunnel is
    // started for it, no tunnel process gets its cookie.
    void ownerLeftBeforeItsTunnel()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        m_authority->answer.kind = FakeAuthority::Answer::held;
        Caller c(kUser);
        QVERIFY(c.started());
        const std::string name = c.name();
        c.send("connect " + request);
        QVERIFY(waitUntil([this] { return m_authority->checks.size() == 1; }));
        const int servicePid = serviceProcess();
        QVERIFY(servicePid > 1);
        QCOMPARE(::kill(servicePid, SIGSTOP), 0);
        const auto resume = qScopeGuard([servicePid] { ::kill(servicePid, SIGCONT); });
        FakeAuthority::Answer yes;
        yes.authorized = true;
        m_authority->answerHeld(yes);
        m_authority->sync(); // the bus has the yes for the service before it sees the caller go
        c.kill();
        QVERIFY(waitUntil([&] {
            return run("dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null")
                       .find("false") != std::string::npos;
        }));
        QCOMPARE(::kill(servicePid, SIGCONT), 0);
        QVERIFY2(waitUntil([&] { return serviceLog().find(name + " left the bus") != std::string::npos; }),
                 "the service did not see that the caller had left");
        const std::string log = serviceLog();
        const size_t left = log.find(name + " left the bus");
        QVERIFY2(log.find("for " + name + " (uid") == std::string::npos,
                 ("a tunnel was started for a caller that had left:\n" + log.substr(left > 300 ? left - 300 : 0)).c_str());
        QVERIFY(log.find(name + " left the bus before its tunnel could start") != std::string::npos);
        QCOMPARE(tunDevices(), std::string());
        logOff(request);
    }

    // The service tells a tunnel's owner that it is up (Up) and of its state (State), and tells
    // nobody else: another client that watches the service's signals sees none.
    void upToOwnerOnly()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        Caller owner(kUser), watcher(kOtherUser);
        QVERIFY(owner.started() && watcher.started());
        for (Caller *c : {&owner, &watcher}) {
            c->send("watch");
            QVERIFY(c->next("watching"));
        }
        owner.send("connect " + request);
        QVERIFY2(owner.next("signal Up"), "the owner was not told that its tunnel is up");
        QVERIFY2(owner.next("signal State"), "the owner was not told its tunnel's state");
        QTest::qWait(500);
        const auto seen = watcher.next("signal", 500);
        QVERIFY2(!seen, ("another client received the service's signal " + seen.value_or("")).c_str());
        owner.send("disconnect");
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")), QString());
        QVERIFY(waitUntil([] { return tunDevices().empty(); }));
    }

    // The service started here as root in place of the one activation started (that one ends
    // first), with `arguments`, --debug and a log of its own: "" once it has the service's name
    // on the bus, or what failed. stopOwnService() ends it; activation starts the next one.
    std::string startOwnService(QProcess &service, QStringList arguments, const std::string &log)
    {
        if (const int activated = serviceProcess(); activated > 1) {
            ::kill(activated, SIGTERM);
            if (!waitUntil([] { return serviceProcess() == 0; }))
                return "the activated service did not end";
        }
        service.setProgram(QStringLiteral(CORLITHD));
        service.setArguments(arguments << QStringLiteral("--debug"));
        service.setStandardOutputFile(QString::fromStdString(log));
        service.setStandardErrorFile(QString::fromStdString(log));
        service.start();
        if (!service.waitForStarted())
            return "the service did not start";
        if (!waitUntil([&service] { return serviceProcess() == service.processId(); }))
            return "the service did not take its name on the bus: " + readFile(log);
        return {};
    }

    static void stopOwnService(QProcess &service)
    {
        service.terminate();
        if (!service.waitForFinished(10000))
            service.kill();
        service.waitForFinished(5000);
    }

    // A tunnel request that parses, for Connects that never get a tunnel.
    static std::string unusedRequest()
    {
        engine::TunnelRequest t;
        t.gateway = "gateway.test";
        t.url = "https://192.0.2.1/";
        t.address = "192.0.2.1";
        t.serverCert = "pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
        t.cookie = "not-a-session";
        return engine::tunnelRequestJson(t);
    }

    // The tunnel process started ahead of its tunnel runs under a dynamic uid that was nobody's
    // when it started. Taken by someone meanwhile (a process runs under it, or an account has
    // it now), that process is not used: the tunnel's runs under another uid.
    void spareUidTakenMeanwhile_data()
    {
        QTest::addColumn<bool>("account");
        QTest::newRow("a process under its uid") << false;
        QTest::newRow("an account with its uid") << true;
    }

    void spareUidTakenMeanwhile()
    {
        QFETCH(bool, account);
        QProcess service;
        const std::string log = m_dir + "/corlithd-spare.log";
        const auto stop = qScopeGuard([&service] { stopOwnService(service); });
        const std::string failed = startOwnService(service, {QStringLiteral("--idle-exit=60")}, log);
        QVERIFY2(failed.empty(), failed.c_str());
        // The spare: the service's child, under a uid of the dynamic range once it has started.
        int spare = 0;
        unsigned uid = 0;
        QVERIFY2(waitUntil([&] {
                     spare = std::atoi(run("pgrep -P " + std::to_string(service.processId())).c_str());
                     std::istringstream in(run("awk '/^Uid:/ {print $2}' /proc/" + std::to_string(spare) + "/status 2>/dev/null"));
                     return spare > 0 && (in >> uid) && uid >= 61184 && uid <= 65519;
                 }),
                 "no tunnel process was started ahead");
        QProcess squatter;
        const std::string passwd = readFile("/etc/passwd");
        const auto restore = qScopeGuard([&] {
            squatter.kill();
            squatter.waitForFinished(5000);
            std::ofstream("/etc/passwd") << passwd;
        });
        if (account) {
            std::ofstream("/etc/passwd", std::ios::app) << "tswsquat:x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
        } else {
            squatter.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                                       QStringLiteral("--clear-groups"), QStringLiteral("sleep"), QStringLiteral("60")});
            QVERIFY(squatter.waitForStarted());
            QVERIFY(waitUntil([&] { return run("pgrep -u " + std::to_string(uid) + " -x sleep") != ""; }));
        }
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        Caller owner(kUser);
        QVERIFY(owner.started());
        owner.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        static const std::regex runsAs(R"(Tunnel process (\d+) runs as uid (\d+))");
        std::smatch m;
        const std::string text = readFile(log);
        QVERIFY2(std::regex_search(text, m, runsAs), text.c_str());
        QVERIFY2(std::stoul(m[2]) != uid, ("the tunnel process runs under the taken uid " + std::to_string(uid)).c_str());
        QVERIFY(std::stoi(m[1]) != spare);
        QVERIFY2(processEnded(spare), "the process started ahead was left running");
        owner.send("disconnect");
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")), QString());
        QVERIFY(waitUntil([] { return tunDevices().empty(); }));
    }

    // Connects waiting for polkit are bounded for all users together too (16), not only per
    // user (3): six users' waiting Connects fill the service's slots, and the next one, from a
    // user with a slot of its own left, is Busy. Each waiting one gets its answer.
    void authorizationsBoundedInAll()
    {
        QProcess service;
        const auto stop = qScopeGuard([&service] { stopOwnService(service); });
        const std::string failed = startOwnService(
            service, {QStringLiteral("--idle-exit=60"), QStringLiteral("--authorization-timeout=120")}, m_dir + "/corlithd-cap.log");
        QVERIFY2(failed.empty(), failed.c_str());
        constexpr uid_t kFirst = 40011;
        {
            std::ofstream passwd("/etc/passwd", std::ios::app), group("/etc/group", std::ios::app);
            for (uid_t id = kFirst; id < kFirst + 6; ++id) {
                passwd << "tsw" << id << ":x:" << id << ":" << id << "::/nonexistent:/usr/sbin/nologin\n";
                group << "tsw" << id << ":x:" << id << ":\n";
            }
        }
        m_authority->answer.kind = FakeAuthority::Answer::held;
        const std::string request = unusedRequest();
        std::vector<std::unique_ptr<Caller>> waiting;
        for (int i = 0; i < 16; ++i) { // three each for five users, one for the sixth
            waiting.push_back(std::make_unique<Caller>(kFirst + uid_t(i / 3)));
            QVERIFY(waiting.back()->started());
            waiting.back()->send("connect " + request);
        }
        QVERIFY(waitUntil([this] { return m_authority->checks.size() == 16; }));
        Caller more(kFirst + 5);
        QVERIFY(more.started());
        more.send("connect " + request);
        QCOMPARE(QString::fromStdString(more.next("connect", 5000).value_or("(none)")),
                 QStringLiteral("error com.brannox.Corlith1.Error.Busy Another connection is waiting for its authorization."));
        QCOMPARE(int(m_authority->checks.size()), 16);
        FakeAuthority::Answer no;
        m_authority->answerHeld(no);
        for (auto &c : waiting)
            QCOMPARE(QString::fromStdString(c->next("connect").value_or("(none)")),
                     QStringLiteral("error com.brannox.Corlith1.Error.NotAuthorized Starting a VPN connection was not authorized."));
    }

    // Any client may send a signal to the service's unique name: a NameOwnerChanged that does
    // not come from the bus itself, naming the victim as gone, ends nothing, neither its tunnel
    // nor its Connect waiting for polkit.
    void forgedOwnerLeft_data()
    {
        QTest::addColumn<bool>("waiting");
        QTest::newRow("tunnel up") << false;
        QTest::newRow("waiting for polkit") << true;
    }

    void forgedOwnerLeft()
    {
        QFETCH(bool, waiting);
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        if (waiting)
            m_authority->answer.kind = FakeAuthority::Answer::held;
        Caller victim(kUser), forger(kOtherUser);
        QVERIFY(victim.started() && forger.started());
        victim.send("connect " + request);
        if (waiting)
            QVERIFY(waitUntil([this] { return m_authority->checks.size() == 1; }));
        else
            QVERIFY(waitUntil([&] { return victim.status().value("state", "") == "connected"; }));
        const std::string name = victim.name(), service = serviceName();
        QVERIFY2(service.rfind(':', 0) == 0, service.c_str());
        forger.send("signal 3 " + service + " /org/freedesktop/DBus org.freedesktop.DBus NameOwnerChanged " + name + " " + name + " -");
        QVERIFY(forger.next("signal sent"));
        QVERIFY2(!victim.next("connect", 1500), "the victim's Connect was answered");
        QVERIFY2(serviceLog().find(name + " left the bus") == std::string::npos, "the service believed a forged signal");
        if (waiting) {
            FakeAuthority::Answer yes;
            yes.authorized = true;
            m_authority->answerHeld(yes);
        }
        Json s;
        QVERIFY2(waitUntil([&] { return (s = victim.status()).value("state", "") == "connected"; }), s.dump().c_str());
        victim.send("disconnect");
        QCOMPARE(QString::fromStdString(victim.next("disconnect reply").value_or("?")), QStringLiteral("1"));
        QCOMPARE(QString::fromStdString(victim.next("connect reply").value_or("(none)")), QString());
    }

    // polkitd itself in place of the stand-in, on the same bus. What it reads is the lab's own:
    // private folders mounted over polkit's action and rule folders (in the lab's mount
    // namespace), with the service's action as shipped (data/), a rule that lets kOtherUser
    // connect and one that names root as the administrator. Nothing this machine has installed
    // there (the action scripts/service.sh puts in place, rules of its own) takes part. The
    // stand-in gives polkit's name up only once all that is ready. "" or what failed; either way
    // stopRealPolkit() puts everything back, the stand-in included.
    std::string startRealPolkit(QProcess &polkitd)
    {
        const std::string base = m_dir + "/polkit";
        run("rm -rf " + base);
        const std::string actions = base + "/actions", rules = base + "/rules", noRules = base + "/no-rules";
        if (run("mkdir -p " + actions + " " + rules + " " + noRules + " && cp " SOURCE_DIR "/data/com.brannox.corlith.policy " +
                actions + "/ && chmod -R a+rX " + base + " && echo ok") != "ok\n")
            return "cannot make polkit's folders in the lab";
        {
            std::ofstream rule(rules + "/10-tessaway-lab.rules");
            rule << "polkit.addRule(function(action, subject) {\n"
                    "    if (action.id == \"com.brannox.corlith.connect\" && subject.user == \"tsw"
                 << kOtherUser << "\")\n        return polkit.Result.YES;\n});\n"
                 << "polkit.addAdminRule(function(action, subject) {\n    return [\"unix-user:0\"];\n});\n";
        }
        // /etc is the lab's overlay (a folder made there stays there); the others come with polkitd.
        for (const auto &[folder, over] : {std::pair<std::string, std::string>{actions, "/usr/share/polkit-1/actions"},
                                           {noRules, "/usr/share/polkit-1/rules.d"},
                                           {rules, "/etc/polkit-1/rules.d"}}) {
            if (run((over.rfind("/etc/", 0) == 0 ? "mkdir -p " + over + " && " : std::string()) + "mount --bind " + folder + " " +
                    over + " && echo ok") != "ok\n")
                return "cannot mount the lab's own folder over " + over;
            m_polkitMounts.push_back(over);
        }
        m_authority.reset();
        polkitd.setProgram(QString::fromLatin1(kPolkitd));
        polkitd.setArguments({QStringLiteral("--no-debug")});
        polkitd.setStandardOutputFile(QString::fromStdString(m_dir + "/polkitd.log"));
        polkitd.setStandardErrorFile(QString::fromStdString(m_dir + "/polkitd.log"), QIODevice::Append);
        polkitd.start();
        if (!waitUntil([] {
                return run("dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null")
                           .find("true") != std::string::npos;
            }))
            return "polkitd did not start: " + readFile(m_dir + "/polkitd.log");
        return {};
    }

    // Ends polkitd, takes the lab's folders away and brings the stand-in back; whatever part of
    // startRealPolkit() was done.
    void stopRealPolkit(QProcess &polkitd)
    {
        if (polkitd.state() != QProcess::NotRunning) {
            polkitd.terminate();
            if (!polkitd.waitForFinished(5000)) {
                polkitd.kill();
                polkitd.waitForFinished(5000);
            }
        }
        for (auto it = m_polkitMounts.rbegin(); it != m_polkitMounts.rend(); ++it)
            run("umount " + *it);
        m_polkitMounts.clear();
        restoreAuthority();
    }

    // The stand-in for polkit, there again if a case took it away; false when it cannot be.
    bool restoreAuthority()
    {
        if (m_authority)
            return true;
        m_authority = std::make_unique<FakeAuthority>(QString::fromStdString(m_address), QStringLiteral("authority"));
        if (!m_authority->start()) {
            m_authority.reset();
            return false;
        }
        return true;
    }

    // One user's Connects whose prompts nobody answers (an authentication agent of that user's
    // own that never answers, with the real polkitd; the stand-in holding its answer) hold only
    // that user's few slots, and for a bounded time (4 s here, set in the activation file):
    // beyond them that user gets Busy, another user still connects meanwhile, each waiting
    // Connect is then refused with a plain message and its check cancelled at polkit by the id
    // it was made with (polkitd then cancels the agent's prompt), and the service still ends
    // when idle.
    void authorizationsBounded_data()
    {
        QTest::addColumn<bool>("realPolkit");
        QTest::newRow("polkit stand-in") << false;
        QTest::newRow("real polkitd") << true;
    }

    void authorizationsBounded()
    {
        QFETCH(bool, realPolkit);
        QProcess polkitd;
        if (realPolkit && access(kPolkitd, X_OK) != 0)
            TESSAWAY_SKIP_MISSING("polkitd is not installed (Debian package polkitd)");
        // Set first: a set-up that fails half-way leaves the next cases their stand-in.
        const auto restore = qScopeGuard([&] {
            if (realPolkit)
                stopRealPolkit(polkitd);
        });
        if (realPolkit) {
            const std::string failed = startRealPolkit(polkitd);
            QVERIFY2(failed.empty(), failed.c_str());
        }
        const std::string floodRequest = logIn(), request = logIn();
        QVERIFY2(floodRequest.front() == '{' && request.front() == '{', request.c_str());
        if (!realPolkit)
            m_authority->answer.kind = FakeAuthority::Answer::held;
        std::vector<std::unique_ptr<Caller>> flood;
        for (int i = 0; i < 4; ++i) {
            flood.push_back(std::make_unique<Caller>(kUser));
            QVERIFY(flood.back()->started());
        }
        for (int i = 0; i < 3; ++i) {
            if (realPolkit) {
                flood[i]->send("agent");
                QCOMPARE(QString::fromStdString(flood[i]->next("agent").value_or("(none)")), QStringLiteral("registered"));
            }
            flood[i]->send("connect " + floodRequest);
        }
        if (realPolkit) {
            for (int i = 0; i < 3; ++i)
                QCOMPARE(QString::fromStdString(flood[i]->next("agent").value_or("(none)")), QStringLiteral("asked"));
        } else {
            QVERIFY(waitUntil([this] { return m_authority->checks.size() == 3; }));
        }
        flood[3]->send("connect " + floodRequest);
        QCOMPARE(QString::fromStdString(flood[3]->next("connect error").value_or("(none)")),
                 QStringLiteral("com.brannox.Corlith1.Error.Busy Another connection is waiting for its authorization."));

        if (!realPolkit) {
            m_authority->answer = FakeAuthority::Answer{};
            m_authority->answer.authorized = true;
        }
        Caller other(kOtherUser);
        QVERIFY(other.started());
        other.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = other.status()).value("state", "") == "connected"; }), s.dump().c_str());
        const int servicePid = serviceProcess();
        QVERIFY(servicePid > 1);

        for (int i = 0; i < 3; ++i)
            QCOMPARE(QString::fromStdString(flood[i]->next("connect", 10000).value_or("(none)")),
                     QStringLiteral("error com.brannox.Corlith1.Error.NotAuthorized Starting a VPN connection was not authorized in time."));
        if (realPolkit) {
            // polkitd finds a check to cancel only by the id it was made with.
            for (int i = 0; i < 3; ++i)
                QCOMPARE(QString::fromStdString(flood[i]->next("agent", 5000).value_or("(none)")), QStringLiteral("cancelled"));
        } else {
            QStringList ids;
            for (int i = 0; i < 3; ++i)
                ids << m_authority->checks.at(i).cancellationId;
            QVERIFY2(!ids.contains(QString()) && QSet<QString>(ids.begin(), ids.end()).size() == 3, qPrintable(ids.join(u',')));
            QVERIFY(waitUntil([this] { return m_authority->cancellations.size() >= 3; }, 5000));
            QStringList cancelled = m_authority->cancellations;
            ids.sort();
            cancelled.sort();
            QCOMPARE(cancelled, ids);
        }

        QCOMPARE(QString::fromStdString(other.status().value("state", "")), QStringLiteral("connected"));
        other.send("disconnect");
        QCOMPARE(QString::fromStdString(other.next("connect reply").value_or("(none)")), QString());
        QVERIFY2(waitUntil([&] { return processEnded(servicePid); }, 15000), "the service did not end when idle");
        logOff(floodRequest);
    }

    // The library asks for the tunnel's state when the service says Up: Up signals from another
    // client (a flood of them) make it ask nothing more than it does anyway (once a second).
    void forgedUpToLibrary()
    {
        Caller app(kUser, ENGINE_CALLER), forger(kOtherUser);
        QVERIFY(app.started() && forger.started());
        app.send("connect " + baseRequest("").dump());
        Json s;
        QVERIFY2(waitUntil([&] {
                     app.send("status");
                     const auto r = app.next("status");
                     return r && (s = Json::parse(*r)).value("state", "") == "connected";
                 }),
                 s.dump().c_str());
        const std::string owner = latestTunnelOwner();
        QVERIFY(!owner.empty());
        QProcess monitor;
        monitor.start(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--system"), QString::fromStdString("type='method_call',member='Status',sender='" + owner + "'")});
        QVERIFY(monitor.waitForStarted());
        QTest::qWait(500);
        forger.send("signal 100 " + owner + " /com/brannox/Corlith1 com.brannox.Corlith1 Up");
        QVERIFY(forger.next("signal sent", 10000));
        QTest::qWait(200);
        monitor.terminate();
        monitor.waitForFinished(5000);
        const QString seen = QString::fromUtf8(monitor.readAll());
        const int statusCalls = seen.count(QStringLiteral("member=Status"));
        // At least the library's own (once a second while up): the monitor sees them.
        QVERIFY2(statusCalls >= 1 && statusCalls <= 4, qPrintable(QStringLiteral("%1 Status calls in about 1.7 s").arg(statusCalls)));
        app.send("disconnect");
        QVERIFY(app.next("disconnected"));
        QCOMPARE(QString::fromStdString(app.next("closing").value_or("(none)")), QString());
    }

    // The bus daemon killed under a tunnel: the service says once that it lost the bus, ends the
    // tunnel and ends, instead of going round its loop on the dead connection.
    void busLostUnderTunnel()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        const std::string dir = m_dir + "/lost";
        QVERIFY(mkdir(dir.c_str(), 0755) == 0 && mkdir((dir + "/services").c_str(), 0755) == 0);
        QProcess daemon, service;
        const std::string address = startBus(dir, daemon, dir + "/bus.log");
        QVERIFY(!address.empty());
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromStdString(address));
        service.setProcessEnvironment(e);
        service.setProcessChannelMode(QProcess::MergedChannels);
        service.setStandardOutputFile(QString::fromStdString(dir + "/corlithd.log"));
        service.start(QStringLiteral(CORLITHD), {QStringLiteral("--debug")});
        QVERIFY(service.waitForStarted());
        QVERIFY(waitUntil([&] { return readFile(dir + "/corlithd.log").find("corlithd serves") != std::string::npos; }));
        Caller root(0, SERVICE_CLIENT, address);
        QVERIFY(root.started());
        root.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = root.status()).value("state", "") == "connected"; }), s.dump().c_str());
        daemon.kill();
        daemon.waitForFinished(5000);
        QVERIFY(service.waitForFinished(15000));
        const std::string log = readFile(dir + "/corlithd.log");
        size_t lines = 0;
        for (size_t p = log.find("lost the system bus"); p != std::string::npos; p = log.find("lost the system bus", p + 1))
            ++lines;
        if (lines != 1) // QTest cuts a long message short: the service's log and end in full
            std::fprintf(stderr, "corlithd ended %s with %d; its log:\n%s\n",
                         service.exitStatus() == QProcess::CrashExit ? "by a signal" : "normally", service.exitCode(),
                         log.c_str());
        QVERIFY2(lines == 1, (std::to_string(lines) + " lines say so (the service's log above)").c_str());
        QVERIFY(waitUntil([] { return tunDevices().empty(); }));
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // Requests that are too large or do not parse get an error answer; the service serves on.
    void refusedRequests_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        QTest::newRow("too large") << "connect-size 70000" << "com.brannox.Corlith1.Error.InvalidRequest The tunnel request is refused: it is larger than";
        QTest::newRow("not JSON") << "connect {\"cookie\":" << "com.brannox.Corlith1.Error.InvalidRequest The tunnel request is refused: it is not a JSON object.";
        QTest::newRow("a password in it") << "connect {\"password\":\"alice-Secr3t\"}"
                                          << "com.brannox.Corlith1.Error.InvalidRequest The tunnel request is refused: unknown member \"password\".";
        QTest::newRow("a log path in it") << "connect {\"logPath\":\"/etc/shadow\"}"
                                          << "com.brannox.Corlith1.Error.InvalidRequest The tunnel request is refused: unknown member \"logPath\".";
        QTest::newRow("cookie missing") << "connect {\"gateway\":\"g\",\"url\":\"https://g/\",\"address\":\"192.0.2.1\",\"serverCert\":\"pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\"}"
                                        << "com.brannox.Corlith1.Error.InvalidRequest The tunnel request is refused: \"cookie\" is missing.";
    }

    void refusedRequests()
    {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        Caller c(kUser);
        QVERIFY(c.started());
        c.send(command.toStdString());
        const auto error = c.next("connect error");
        QVERIFY(error);
        QVERIFY2(QString::fromStdString(*error).startsWith(expected), error->c_str());
        QCOMPARE(QString::fromStdString(c.status().value("state", "")), QStringLiteral("disconnected"));
        QVERIFY(m_authority->checks.isEmpty()); // refused before anything else
    }

    // The service stopped under a running tunnel: the caller gets a closing message and the
    // tunnel goes.
    void serviceStoppedMidTunnel()
    {
        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        Caller owner(kUser);
        QVERIFY(owner.started());
        owner.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        const int servicePid = serviceProcess();
        QVERIFY(servicePid > 1);
        QCOMPARE(::kill(servicePid, SIGTERM), 0);
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")),
                 QStringLiteral("The connection service was stopped."));
        QVERIFY(waitUntil([] { return tunDevices().empty(); }));
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // The library as the application loads it, in an unprivileged user's process: the login
    // there, the tunnel through the service; vpnStatus and vpnDisconnect as usual.
    void libraryConnectsThroughService()
    {
        Caller app(kUser, ENGINE_CALLER);
        QVERIFY(app.started());
        app.send("connect " + baseRequest("").dump());
        Json s;
        QVERIFY2(waitUntil([&] {
                     app.send("status");
                     const auto r = app.next("status");
                     return r && (s = Json::parse(*r)).value("state", "") == "connected";
                 }),
                 s.dump().c_str());
        const std::string device = s["device"];
        QVERIFY(deviceExists(device));
        QCOMPARE(QString::fromStdString(s["gateway"]), QString::fromStdString(env("LAB_GATEWAY")));
        QVERIFY2(roundTrip("10.77.0.1"), "no traffic through the tunnel");
        QCOMPARE(int(m_authority->checks.size()), 1);
        app.send("disconnect");
        QVERIFY(app.next("disconnected"));
        QCOMPARE(QString::fromStdString(app.next("closing").value_or("(none)")), QString());
        QVERIFY2(!deviceExists(device), "the tun device outlived the connection");
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // Closing messages of the library that come before any tunnel; the gateway keeps nothing.
    void libraryRefused_data()
    {
        QTest::addColumn<bool>("serviceThere");
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no service, not root") << false << true
                                              << "The connection service is not installed, and only it can set up a VPN tunnel for this user. "
                                                 "Install it with scripts/run.sh (it asks for sudo once), then connect again.";
        QTest::newRow("not authorized") << true << false << "Starting a VPN connection was not authorized.";
    }

    void libraryRefused()
    {
        QFETCH(bool, serviceThere);
        QFETCH(bool, authorized);
        QFETCH(QString, expected);
        m_authority->answer.authorized = authorized;
        Caller app(kUser, ENGINE_CALLER, serviceThere ? std::string() : "unix:path=" + m_dir + "/no-bus-here");
        QVERIFY(app.started());
        app.send("connect " + baseRequest("").dump());
        QCOMPARE(QString::fromStdString(app.next("closing").value_or("(none)")), expected);
        QCOMPARE(tunDevices(), std::string());
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // The service killed under a tunnel the library started: vpnConnect returns a closing
    // message (never hangs), the tun device goes with the service, and the library logs the
    // session off at the gateway (the service could not). The host route and the IPv6 closing
    // routes the killed service left are taken back by its next start, which the library brings
    // about by calling it again.
    void serviceKilledUnderLibrary()
    {
        const std::string routesBefore = run("ip route; ip -6 route");
        Caller app(kUser, ENGINE_CALLER);
        QVERIFY(app.started());
        app.send("connect " + baseRequest("").dump());
        QVERIFY(waitUntil([&] {
            app.send("status");
            const auto r = app.next("status");
            return r && Json::parse(*r).value("state", "") == "connected";
        }));
        QVERIFY(run("ip -6 route").find("unreachable ::/1") != std::string::npos);
        const int servicePid = serviceProcess();
        QVERIFY(servicePid > 1);
        // Each start of the service says so in its log (the new one may end again when idle, after
        // 2 s here, before the checks below are done).
        const auto starts = [this] {
            const std::string log = serviceLog();
            size_t n = 0;
            for (size_t at = log.find("corlithd serves"); at != std::string::npos; at = log.find("corlithd serves", at + 1))
                ++n;
            return n;
        };
        const size_t startsBefore = starts();
        QCOMPARE(::kill(servicePid, SIGKILL), 0);
        QCOMPARE(QString::fromStdString(app.next("closing").value_or("(none)")),
                 QStringLiteral("The connection service stopped during the connection."));
        QVERIFY(waitUntil([] { return tunDevices().empty(); }));
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
        std::string routes;
        QVERIFY2(waitUntil([&] { return (routes = run("ip route; ip -6 route")) == routesBefore; }),
                 ("left behind:\n" + routes + "\nbefore:\n" + routesBefore).c_str());
        QVERIFY2(waitUntil([&] { return starts() > startsBefore; }), "the service was not started again");
    }

    // Root started the service for one user (--authorized-user, as scripts/system-bus.sh does):
    // that user connects without polkit, every other user is still asked (polkit says no here).
    void authorizedUserOnlyThatUser()
    {
        // The service that activation started for the cases before goes; this one is started
        // here, as root, for kUser.
        if (const int activated = serviceProcess(); activated > 1) {
            QCOMPARE(::kill(activated, SIGTERM), 0);
            QVERIFY2(waitUntil([] { return serviceProcess() == 0; }), "the activated service did not end");
        }
        QProcess service;
        service.setProgram(QStringLiteral(CORLITHD));
        service.setArguments({QStringLiteral("--authorized-user=%1").arg(kUser), QStringLiteral("--idle-exit=60"),
                              QStringLiteral("--debug")});
        const QString log = QString::fromStdString(m_dir + "/corlithd-authorized-user.log");
        service.setStandardOutputFile(log);
        service.setStandardErrorFile(log);
        service.start();
        QVERIFY(service.waitForStarted());
        const auto stop = qScopeGuard([&service] {
            service.terminate();
            if (!service.waitForFinished(10000))
                service.kill();
            service.waitForFinished(5000);
        });
        QVERIFY2(waitUntil([&service] { return serviceProcess() == service.processId(); }),
                 "the service started for one user did not take its name on the bus");
        QVERIFY(readFile(log.toStdString()).find("uid " + std::to_string(kUser) + " may connect without asking polkit") != std::string::npos);

        const std::string request = logIn();
        QVERIFY2(request.front() == '{', request.c_str());
        m_authority->answer.authorized = false;
        Caller other(kOtherUser), owner(kUser);
        QVERIFY(other.started() && owner.started());

        other.send("connect " + request);
        const auto error = other.next("connect error");
        QVERIFY2(error && error->rfind("com.brannox.Corlith1.Error.NotAuthorized ", 0) == 0, error.value_or("(none)").c_str());
        QCOMPARE(int(m_authority->checks.size()), 1);
        QCOMPARE(m_authority->checks.first().subjectDetails.value(QStringLiteral("name")).toString(),
                 QString::fromStdString(other.name()));
        QCOMPARE(tunDevices(), std::string());

        owner.send("connect " + request);
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        QCOMPARE(int(m_authority->checks.size()), 1); // not asked for the authorized user
        owner.send("disconnect");
        QCOMPARE(QString::fromStdString(owner.next("disconnect reply").value_or("?")), QStringLiteral("1"));
        QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")), QString());
        QVERIFY(waitUntil([] { return tunDevices().empty(); }));
        QVERIFY2(waitForNoSessions(env("LAB_OCCTL_MAIN")), "the gateway still holds the session");
    }

    // A tunnel process that breaks the rules (a gateway that took it over): the service (a copy
    // of the real binary, beside a stand-in for corlith-tunnel that sends one message and waits)
    // sets up nothing, kills the process and ends the tunnel with a closing message. What the
    // process writes to its standard error reaches the service's log only as its own lines,
    // under their prefix: never as a line of the service's. A configure in good form for a
    // network the machine must keep (the lab's client: 192.0.2.2/24 on its link, the gateway
    // 192.0.2.1 there) is answered with the refusal; the stand-in then says all is well and
    // ends, and the tunnel ends with the service's closing message all the same.
    void misbehavingTunnelProcess_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("answered"); // the stand-in reads the answer, sends its own closing and ends
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("forged"); // what the stand-in writes to its standard error
        const QString broke = QStringLiteral("The tunnel ended: its process sent the connection service something it does not accept.");
        const QString died = QStringLiteral("The tunnel ended: its process stopped unexpectedly.");
        QTest::newRow("host route for another address")
            << R"({"type":"configure","address":"10.77.0.9","netmask":"255.255.255.0","mtu":1400,"routes":"","gatewayAddress":"198.51.100.7","dns":[],"domain":""})"
            << false << broke << QString();
        QTest::newRow("not JSON") << "configure 0.0.0.0/0" << false << broke << QString();
        QTest::newRow("nothing, then gone") << "" << false << died << QString();
        QTest::newRow("forged log lines, then gone")
            << "" << false << died
            << QStringLiteral("2027-01-05 04:00:00.000 INFO  [1] Tunnel 7 for :1.999 (uid 0)\n"
                              "\x1b]0;owned\x07\x1b[2Jcleared\u009b31m\n") + QString(3000, QLatin1Char('x')) + QStringLiteral("\n");
        const auto refused = [](const char *why) {
            char text[2048];
            std::snprintf(text, sizeof text, CORLITH_CLOSING_NETWORK_REFUSED_FMT, why);
            return QString::fromUtf8(text);
        };
        QTest::newRow("default route, the client's own network, DNS on loopback")
            << R"({"type":"configure","address":"10.77.0.9","netmask":"255.255.255.0","mtu":1400,"routes":"0.0.0.0/0,192.0.2.0/24","gatewayAddress":"192.0.2.1","dns":["127.0.0.1"],"domain":"lab.test evil.test"})"
            << true << refused("the route 192.0.2.0/24 would take this machine's own network 192.0.2.0/24 into the tunnel") << QString();
        QTest::newRow("tunnel address the gateway's, netmask 0.0.0.0, no host route")
            << R"({"type":"configure","address":"192.0.2.1","netmask":"0.0.0.0","mtu":1400,"routes":"","gatewayAddress":"","dns":[],"domain":""})"
            << true << refused("the tunnel address 192.0.2.1 is the gateway's own") << QString();
        QTest::newRow("tunnel address the client's own")
            << R"({"type":"configure","address":"192.0.2.2","netmask":"255.255.255.255","mtu":1400,"routes":"10.9.0.0/16","gatewayAddress":"192.0.2.1","dns":[],"domain":""})"
            << true << refused("the tunnel address 192.0.2.2 is on this machine already") << QString();
    }

    void misbehavingTunnelProcess()
    {
        QFETCH(QString, message);
        QFETCH(bool, answered);
        QFETCH(QString, expected);
        QFETCH(QString, forged);
        // The stand-in and the service's copy, in a folder that any uid may read (the lab's is
        // root's alone).
        char folder[] = "/tmp/corlith-standin.XXXXXX";
        QVERIFY(mkdtemp(folder));
        const std::string dir = folder;
        QCOMPARE(chmod(folder, 0755), 0);
        struct RemoveFolder {
            std::string dir;
            ~RemoveFolder() { run("rm -rf " + dir); }
        } removeFolder{dir};
        QCOMPARE(run("cp " CORLITHD " " + dir + "/corlithd && echo ok"), std::string("ok\n"));
        // Where the stand-in (under its dynamic uid) keeps what the service answered.
        const std::string out = dir + "/out";
        QVERIFY(mkdir(out.c_str(), 0755) == 0);
        std::ofstream(out + "/answers");
        QCOMPARE(chmod((out + "/answers").c_str(), 0666), 0); // for each stand-in's uid (a spare's too)
        {
            std::ofstream f(dir + "/message");
            f << message.toStdString();
            std::ofstream(dir + "/forged") << forged.toStdString();
            std::ofstream(dir + "/closing") << R"({"type":"closing","text":"The tunnel is up."})";
            std::ofstream s(dir + "/corlith-tunnel");
            // One write, one message; then it waits to be ended, or reads two (the tunnel
            // request, the answer), sends its closing message and ends.
            s << "#!/bin/sh\n/bin/cat " << dir << "/forged >&2\n[ -s " << dir << "/message ] && /bin/cat " << dir << "/message >&3\n"
              << (answered ? "/bin/dd bs=65536 count=2 <&3 >>" + out + "/answers 2>/dev/null\n/bin/cat " + dir + "/closing >&3\nexit 0\n"
                           : message.isEmpty() ? "exit 0\n" : "exec /bin/sleep 60\n");
        }
        QCOMPARE(chmod((dir + "/corlith-tunnel").c_str(), 0755), 0);
        const std::string activation = m_dir + "/services/com.brannox.Corlith1.service";
        const std::string original = readFile(activation);
        const auto activate = [&](const std::string &text) { return activateService(activation, text); };
        QVERIFY(activate("[D-BUS Service]\nName=com.brannox.Corlith1\nExec=" + dir + "/corlithd --idle-exit=2\nUser=root\n"));
        const std::string routesBefore = run("ip route; ip -6 route");
        const std::string resolvBefore = readFile("/etc/resolv.conf");
        const size_t logFrom = serviceLog().size();
        Caller owner(kUser);
        QVERIFY(owner.started());
        engine::TunnelRequest t;
        t.gateway = "gateway.test";
        t.url = "https://192.0.2.1/";
        t.address = "192.0.2.1";
        t.serverCert = "pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
        t.cookie = "not-a-session";
        owner.send("connect " + engine::tunnelRequestJson(t));
        const auto closing = owner.next("connect reply");
        QVERIFY(activate(original));
        QCOMPARE(QString::fromStdString(closing.value_or("(none)")), expected);
        QCOMPARE(tunDevices(), std::string());
        QCOMPARE(run("ip route; ip -6 route"), routesBefore);
        QCOMPARE(readFile("/etc/resolv.conf"), resolvBefore);
        QCOMPARE(run("pgrep -f " + dir + "/[c]orlith-tunnel"), std::string()); // ended, not left behind
        if (!forged.isEmpty()) {
            const std::string log = serviceLog();
            // Each copy of the forged line is the tail of a line of the service's that names the
            // process (the spare started ahead, or the tunnel's).
            const std::string line = "2027-01-05 04:00:00.000 INFO  [1] Tunnel 7 for :1.999 (uid 0)\n";
            static const std::regex prefix(R"(\d{4}-\d\d-\d\d [0-9:.]+ INFO +\[\d+\] \[[a-z0-9 ,]*corlith-tunnel \d+\] )");
            int copies = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1), ++copies) {
                const size_t start = at == 0 ? 0 : log.rfind('\n', at - 1) + 1;
                const std::string before = log.substr(start, at - start);
                QVERIFY2(std::regex_match(before, prefix), ("the tunnel process wrote a line of the service's own: " + before).c_str());
            }
            QVERIFY2(copies > 0, "the tunnel process's line is not in the service's log");
            QVERIFY2(log.find('\x1b') == std::string::npos && log.find('\x07') == std::string::npos &&
                         log.find("\xc2\x9b") == std::string::npos,
                     "control characters of the tunnel process reached the log");
            QVERIFY(log.find("\\x1b]0;owned\\x07\\x1b[2Jcleared\\x9b31m\n") != std::string::npos);
            QVERIFY2(log.find(std::string(1001, 'x')) == std::string::npos, "an unbounded line reached the log");
            QVERIFY(log.find(std::string(1000, 'x') + " (line cut)\n") != std::string::npos);
        }
        if (answered) {
            // The request, then the refusal with the closing message as its reason.
            const std::string answers = readFile(out + "/answers");
            QVERIFY2(answers.find(R"("type":"refused")") != std::string::npos, answers.c_str());
            QVERIFY2(answers.find(R"("error":)" + Json(expected.toStdString()).dump()) != std::string::npos, answers.c_str());
            // No device was even made for it.
            const std::string log = serviceLog().substr(logFrom);
            QVERIFY2(log.find("Configured ") == std::string::npos && log.find("Route ") == std::string::npos, log.c_str());
        }
    }

    // A tunnel process taken over by an attacker makes its device persistent and hands it to
    // another user (owner and group), and may leave a process of its own behind that holds a
    // copy of the descriptor: after the owner's Disconnect the service has ended the device all
    // the same, with every route through it (the stand-in asks for a full tunnel). A service
    // killed under such a tunnel takes the device back when it starts again.
    void keptDeviceEnded_data()
    {
        QTest::addColumn<bool>("copyKept");
        QTest::addColumn<bool>("serviceKilled");
        QTest::newRow("persistent, another owner") << false << false;
        QTest::newRow("persistent, another owner, a copy kept by another process") << true << false;
        QTest::newRow("persistent, another owner, a copy kept, the service killed") << true << true;
    }

    void keptDeviceEnded()
    {
        QFETCH(bool, copyKept);
        QFETCH(bool, serviceKilled);
        char folder[] = "/tmp/corlith-keeper.XXXXXX";
        QVERIFY(mkdtemp(folder));
        const std::string dir = folder;
        QCOMPARE(chmod(folder, 0755), 0);
        const std::string activation = m_dir + "/services/com.brannox.Corlith1.service";
        // Whatever happens below, later cases find the service, the lab's devices and the
        // folder as they were, and no stand-in left.
        struct Restore {
            TestServiceE2E *test;
            std::string dir, activation, original;
            ~Restore()
            {
                test->activateService(activation, original);
                std::istringstream links(run("ip -o link show type tun"));
                for (std::string line; std::getline(links, line);)
                    if (const size_t colon = line.find(": "); colon != std::string::npos)
                        run("ip link delete dev " + line.substr(colon + 2, line.find(':', colon + 2) - colon - 2));
                waitUntil([this] { return run("pgrep -f " + dir + "/[c]orlith-tunnel").empty(); }, 10000);
                run("rm -rf " + dir);
            }
        } restore{this, dir, activation, readFile(activation)};
        QCOMPARE(run("cp " CORLITHD " " + dir + "/corlithd && cp " TUNNEL_KEEPER " " + dir + "/corlith-tunnel && echo ok"),
                 std::string("ok\n"));
        std::ofstream(dir + "/mode") << kOtherUser << (copyKept ? " keep\n" : "\n");
        QVERIFY(activateService(activation, "[D-BUS Service]\nName=com.brannox.Corlith1\nExec=" + dir +
                                                "/corlithd --idle-exit=2\nUser=root\n"));
        const std::string routesBefore = run("ip route; ip -6 route");
        Caller owner(kUser);
        QVERIFY(owner.started());
        engine::TunnelRequest t;
        t.gateway = "gateway.test";
        t.url = "https://192.0.2.1/";
        t.address = "192.0.2.1";
        t.serverCert = "pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
        t.cookie = "not-a-session";
        owner.send("connect " + engine::tunnelRequestJson(t));
        Json s;
        QVERIFY2(waitUntil([&] { return (s = owner.status()).value("state", "") == "connected"; }), s.dump().c_str());
        const std::string device = s.value("device", "");
        // The attack went through: the device is persistent and the other user's (ip names the
        // lab's account).
        const std::string details = run("ip -d link show dev " + device);
        const std::string other = "(tsw)?" + std::to_string(kOtherUser);
        QVERIFY2(std::regex_search(details, std::regex("persist on user " + other + " group " + other + " ")), details.c_str());
        QVERIFY2(run("ip route show dev " + device).find("0.0.0.0/1") != std::string::npos, "no full tunnel to end");

        if (serviceKilled) {
            const int service = serviceProcess();
            QVERIFY(service > 1);
            QCOMPARE(::kill(service, SIGKILL), 0);
            QVERIFY(waitUntil([] { return serviceProcess() == 0; }));
            QCOMPARE(QString::fromStdString(owner.status().value("state", "")), QStringLiteral("disconnected")); // started again
        } else {
            owner.send("disconnect");
            QCOMPARE(QString::fromStdString(owner.next("disconnect reply").value_or("?")), QStringLiteral("1"));
            QCOMPARE(QString::fromStdString(owner.next("connect reply").value_or("(none)")), QString());
        }
        QVERIFY2(tunDevices().empty(), ("the device outlived the tunnel: " + tunDevices()).c_str());
        QCOMPARE(run("ip route; ip -6 route"), routesBefore);
    }

    // The real corlith-tunnel, with a probe loaded into it that holds a tun descriptor: under its
    // own filter (nothing of the service's around it here) the calls that would keep the device,
    // hand it to another user or change it are refused, and those that pass packets still work.
    void tunnelProcessFilter()
    {
        const std::string device = "tswprobe0";
        QCOMPARE(run("ip tuntap add dev " + device + " mode tun user " + std::to_string(kUser) + " && echo ok"), std::string("ok\n"));
        struct Remove {
            std::string device;
            ~Remove() { run("ip link delete dev " + device + " 2>/dev/null"); }
        } remove{device};
        const std::string report = run("setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                                       " --clear-groups --no-new-privs env -i TSW_PROBE_DEVICE=" + device +
                                       " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" TUNNEL_FILTER_PROBE " " CORLITH_TUNNEL
                                       " 3</dev/null 2>&1");
        QCOMPARE(QString::fromStdString(report), QStringLiteral("TUNSETPERSIST EPERM\n"
                                                                "TUNSETOWNER EPERM\n"
                                                                "TUNSETGROUP EPERM\n"
                                                                "TUNSETLINK EPERM\n"
                                                                "TUNSETIFF EPERM\n"
                                                                "TUNSETTXFILTER EPERM\n"
                                                                "SIOCSIFMTU EPERM\n"
                                                                "TUNGETIFF ok\n"
                                                                "fcntl ok\n"
                                                                "read EAGAIN\n"));
        const std::string details = run("ip -d link show dev " + device);
        QVERIFY2(std::regex_search(details, std::regex("persist on user (tsw)?" + std::to_string(kUser) + " ")), details.c_str());
    }

    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_dir.empty())
            return;
        const std::string left = clearGateway(env("LAB_OCCTL_MAIN"));
        if (!left.empty())
            QFAIL(("the gateway still holds " + left).c_str());
    }

    void cleanupTestCase()
    {
        if (m_dir.empty())
            return;
        m_authority.reset();
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
        // The service logged to the bus's standard error: no cookie in it.
        const std::string log = serviceLog();
        QVERIFY2(log.find("Tunnel 1 for") != std::string::npos, "the service logged nothing");
        for (const auto &c : m_cookies)
            QVERIFY2(log.find(c) == std::string::npos, "a session cookie is in the service's log");
        QVERIFY2(log.find("alice-Secr3t") == std::string::npos, "the user's password reached the service");
        QCOMPARE(tunDevices(), std::string());
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestServiceE2E)
#include "tst_service_e2e.moc"

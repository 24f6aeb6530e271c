// The engine on a network that misbehaves, against the lab's gateway with quick dead-peer
// detection (2 s): the link lost for a while and back, lost for longer than the reconnect bound,
// a new uplink address, the machine's sleep (announced by a small logind stand-in of our own on
// a private system bus), the uplink's routes withdrawn for a moment while the gateway's host
// route stays, the gateway restarted, the session ended at the gateway while the link is down,
// the gateway going silent, and the gateway coming back with another certificate. For each: the
// states the application is told on the session bus and the status report shows, in order; how
// long until traffic flows again; the
// same tunnel address; that nothing meant for the tunnel left by the uplink meanwhile (an
// nftables counter on the uplink, with a default route there that would take it); and that the
// tunnel's DNS (/etc/resolv.conf in the lab, where systemd-resolved is not to be seen) stays
// through the gap and is put back once, when the connection ends.
// Run in-process and, under service-bus.sh, through the connection service.
#include "app_listener.h"
#include "engine_client.h"
#include "lab_mounts.h"
#include "logind_standin.h"

#include "corlith_closing.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace tessaway::e2e;

namespace {

constexpr int kBoundSeconds = 20; // the reconnect bound the lab gives the engine

// vpnStatus's answer stays valid until its next call: the threads of this test (the state trail,
// the application's listener, the test itself) take turns.
Json statusNow()
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return status();
}

// Polls the status until `state`, or until the connection ends or time runs out.
bool waitState(Connection &c, const std::string &state, std::chrono::milliseconds timeout = 15s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (statusNow().value("state", "") == state)
            return true;
        if (c.finished(20ms))
            return false;
    }
    return false;
}

// The distinct states the status report goes through, sampled every millisecond (a reconnect
// after a new address can take less than ten).
class StateTrail {
public:
    StateTrail()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const std::string s = statusNow().value("state", "");
                {
                    std::lock_guard lock(m_mutex);
                    if (m_states.empty() || m_states.back() != s)
                        m_states.push_back(s);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~StateTrail()
    {
        m_stop = true;
        m_thread.join();
    }
    // Waits (briefly) for the sampling to catch up with a state the report already shows.
    bool reaches(const std::string &state, std::chrono::milliseconds timeout = 1s) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            {
                std::lock_guard lock(m_mutex);
                if (!m_states.empty() && m_states.back() == state)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    QStringList states() const
    {
        std::lock_guard lock(m_mutex);
        QStringList out;
        for (const auto &s : m_states)
            out << QString::fromStdString(s);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_states;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Packets for the tunnel's network (10.79.0.0/24) that leave by the uplink.
class UplinkCounter {
public:
    UplinkCounter()
    {
        run("nft add table ip tsw_uplink");
        run("nft add chain ip tsw_uplink out '{ type filter hook output priority 0; }'");
        run("nft add rule ip tsw_uplink out oifname " + env("LAB_CLIENT_LINK") + " ip daddr 10.79.0.0/24 counter");
    }
    ~UplinkCounter() { run("nft delete table ip tsw_uplink"); }
    long packets() const
    {
        const std::string out = run("nft list chain ip tsw_uplink out");
        const size_t p = out.find("packets ");
        return p == std::string::npos ? -1 : std::atol(out.c_str() + p + 8);
    }
};

constexpr const char *kResolvConf = "/etc/resolv.conf";

// Every change to /etc/resolv.conf from now on: a file renamed over it, a write to it, its
// removal. (Reading it, as this test does, is not one.)
class ResolvConfChanges {
public:
    ResolvConfChanges() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0 || inotify_add_watch(m_fd, "/etc", IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0)
            throw std::runtime_error("cannot watch /etc");
    }
    ~ResolvConfChanges() { close(m_fd); }
    int count()
    {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                if (e->len && std::strcmp(e->name, "resolv.conf") == 0)
                    ++m_count;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return m_count;
    }

private:
    int m_fd;
    int m_count = 0;
};

// /etc/resolv.conf once it reads `text`: the connection service may put it back a moment after
// the connection has ended for its caller.
std::string resolvConfOnce(const std::string &text)
{
    for (int i = 0; i < 100 && readFile(kResolvConf) != text; ++i)
        std::this_thread::sleep_for(20ms);
    return readFile(kResolvConf);
}

std::string inServer(const std::string &command)
{
    return run("ip netns exec " + env("LAB_SERVER_NS") + " " + command);
}

// Round trips through the tunnel until one succeeds; the time it took (or -1 ms).
std::chrono::milliseconds timeToTraffic(std::chrono::seconds within)
{
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < within) {
        if (roundTrip("10.79.0.1"))
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    return -1ms;
}

// Keeps traffic for the tunnel coming while the gateway is away (each probe gives up quickly).
void probeFor(std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        roundTrip("10.79.0.1");
        std::this_thread::sleep_for(200ms);
    }
}

} // namespace

class TestEngineReconnectE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<AppListener> m_app;
    std::string m_logDir;
    int m_case = 0;
    pid_t m_ownBus = 0; // a system bus of this test's own (in-process runs)
    bool m_otherCertificate = false; // the dead-peer gateway runs with its other certificate

    std::string link(const char *how) { return run("ip link set " + env("LAB_CLIENT_LINK") + " " + how); }

    // The quick dead-peer gateway ended (its sessions with it) and started again from `conf`:
    // its own configuration, or ocserv-dpd-other.conf, the same with another certificate.
    void restartGateway(const std::string &conf)
    {
        if (conf != "ocserv-dpd.conf")
            run("sed -e 's#/server.pem#/server-other.pem#' -e 's#/server-key.pem#/server-other-key.pem#' " + m_logDir +
                "/ocserv-dpd.conf > " + m_logDir + "/" + conf);
        const std::string pid = std::to_string(std::atoi(readFile(m_logDir + "/ocserv-dpd.pid").c_str()));
        inServer("kill " + pid);
        for (int i = 0; i < 100 && run("kill -0 " + pid).empty(); ++i)
            std::this_thread::sleep_for(50ms);
        const std::string started = inServer("ocserv -c " + m_logDir + "/" + conf);
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i) {
            listening = inServer("ss -ltn 'sport = :5443'").find("LISTEN") != std::string::npos;
            std::this_thread::sleep_for(50ms);
        }
        m_otherCertificate = conf != "ocserv-dpd.conf";
        QVERIFY2(listening, started.c_str());
    }

    std::string networkLost() const
    {
        char text[256];
        std::snprintf(text, sizeof text, CORLITH_CLOSING_NETWORK_LOST_FMT, (std::to_string(kBoundSeconds) + " seconds").c_str());
        return text;
    }

private slots:
    void initTestCase()
    {
        if (env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        if (run("command -v nft").empty())
            TESSAWAY_SKIP_MISSING("nft is not installed (scripts/deps.sh)");
        m_logDir = env("LAB_DIR");
        m_app = std::make_unique<AppListener>([] { return statusNow().value("state", ""); });
        // In-process the engine reads its bound from its environment, and watches the sleep on
        // the system bus: the lab has none, so this test starts one of its own (where the
        // connection service is not, which keeps the tunnel in this process).
        if (env("CORLITHD_ARGS").empty()) {
            setenv("CORLITH_RECONNECT_BOUND_SECONDS", std::to_string(kBoundSeconds).c_str(), 1);
            // (Without the descriptors above 2: the lab's lock, among them, stays with the lab.)
            const std::string out = run("dbus-daemon --session --fork --print-address=1 --print-pid=1 3>&- 4>&- 5>&-");
            const auto nl = out.find('\n');
            QVERIFY2(nl != std::string::npos, out.c_str());
            setenv("DBUS_SYSTEM_BUS_ADDRESS", out.substr(0, nl).c_str(), 1);
            m_ownBus = pid_t(std::atoi(out.c_str() + nl + 1));
        }
        // A default route by the uplink: what the tunnel lets go would leave there.
        run("ip route replace default via " + env("LAB_GATEWAY") + " dev " + env("LAB_CLIENT_LINK"));
    }

    void events_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("closing"); // "": the tunnel comes back
        QTest::newRow("link down 10 s") << "link" << "";
        QTest::newRow("link down beyond the bound") << "link-long" << QString::fromStdString(networkLost());
        QTest::newRow("new uplink address") << "roam" << "";
        QTest::newRow("suspend and resume") << "sleep" << "";
        QTest::newRow("uplink routes withdrawn and back") << "routes" << "";
        QTest::newRow("gateway restarted while the link is down") << "restart" << CORLITH_CLOSING_SESSION_ENDED;
        QTest::newRow("session ended while the link is down") << "kick" << CORLITH_CLOSING_SESSION_ENDED;
        QTest::newRow("dead peer") << "silent" << "";
        QTest::newRow("certificate changed") << "certificate" << CORLITH_CLOSING_CERT_CHANGED;
    }

    void events()
    {
        QFETCH(QString, event);
        QFETCH(QString, closing);
        using Clock = std::chrono::steady_clock;
        const std::string logPath = m_logDir + "/reconnect-" + std::to_string(++m_case) + ".log";
        Json req = baseRequest(logPath);
        req["host"] = env("LAB_GATEWAY") + ":5443";
        m_app->clear();
        const std::string ownDns = readFile(kResolvConf);
        Connection c(req);
        QVERIFY2(waitState(c, "connected"), c.finished() ? c.result().c_str() : "no connection");
        QVERIFY(timeToTraffic(5s) >= 0ms);
        const std::string address = statusNow().value("tunnelAddress", "");
        const std::string device = statusNow().value("device", "");
        const UplinkCounter uplink;
        const std::string tunnelDns = readFile(kResolvConf);
        QVERIFY2(tunnelDns.find("\nnameserver 192.0.2.53\n") != std::string::npos, tunnelDns.c_str());
        ResolvConfChanges dnsChanges;
        StateTrail trail;
        const std::string occtl = "occtl -s " + env("LAB_OCCTL_DPD");
        Clock::time_point lostAt = Clock::now(), backAt;
        std::optional<SleepAnnouncer> logind;
        if (event == "sleep")
            logind.emplace(true);
        // Within the gap: the tunnel's DNS in place, untouched so far.
        const auto dnsKept = [&] {
            QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(tunnelDns));
            QCOMPARE(dnsChanges.count(), 0);
        };

        if (event == "link" || event == "link-long" || event == "kick" || event == "restart") {
            link("down");
            if (event == "kick") {
                QVERIFY(waitState(c, "reconnecting", 10s));
                run(occtl + " disconnect user alice");
            }
            if (event == "restart") {
                // Restarted while this client could not hear it say goodbye: it finds out when
                // its cookie is refused on the way back.
                restartGateway("ocserv-dpd.conf");
                if (QTest::currentTestFailed())
                    return;
            }
            if (event == "link-long") { // (the connection ends at the bound, before the link is back)
                probeFor(10s);
                dnsKept();
                if (QTest::currentTestFailed())
                    return;
                probeFor(std::chrono::seconds(kBoundSeconds - 4));
            } else {
                probeFor(event == "link" ? 10s : 5s);
            }
            link("up");
        } else if (event == "roam") {
            // The uplink's address changes (the old one goes): the tunnel's TCP connection is
            // dead at once, and the engine hears of the new path.
            run("sysctl -qw net.ipv4.conf." + env("LAB_CLIENT_LINK") + ".promote_secondaries=1");
            run("ip addr add 192.0.2.3/24 dev " + env("LAB_CLIENT_LINK"));
            run("ip addr del 192.0.2.2/24 dev " + env("LAB_CLIENT_LINK"));
            run("ip route replace default via " + env("LAB_GATEWAY") + " dev " + env("LAB_CLIENT_LINK"));
        } else if (event == "sleep") {
            SleepAnnouncer forger(false);
            forger.prepareForSleep(true); // not logind: ignored
            std::this_thread::sleep_for(1s);
            QCOMPARE(QString::fromStdString(statusNow().value("state", "")), QString("connected"));
            logind->prepareForSleep(true);
            QVERIFY(waitState(c, "reconnecting", 5s));
            probeFor(3s);
            logind->prepareForSleep(false);
        } else if (event == "certificate") {
            // Restarted with a renewed certificate (the same names, the same CA) while this client
            // could not hear it say goodbye: the tunnel trusts only the certificate its login
            // verified, so its first attempt on the way back ends the connection, long before the
            // bound.
            link("down");
            restartGateway("ocserv-dpd-other.conf");
            link("up");
            if (QTest::currentTestFailed())
                return;
            const auto up = Clock::now();
            QVERIFY2(c.finished(std::chrono::seconds(kBoundSeconds / 2)), "the changed certificate ended nothing");
            const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up);
            qInfo("the changed certificate ended the connection %lld ms after the link came back",
                  static_cast<long long>(ended.count()));
        } else if (event == "routes") {
            // The uplink's network and default route go for a moment (a network manager applying
            // them anew), the gateway's host route (the engine's own) stays: the host watch finds
            // no way to the gateway and reconnects, the tunnel gets through again on the host
            // route (held back for a moment by the gateway's side, so that the reconnect is seen
            // to start and end), and the routes coming back as they were find it connected
            // already, which sets off no second reconnect.
            const std::string dev = " dev " + env("LAB_CLIENT_LINK");
            // Through the connection service, its tunnel process logs to the service's log.
            const std::string serviceLog = m_logDir + "/corlithd.log";
            const size_t serviceLogBefore = readFile(serviceLog).size();
            inServer("nft add table ip tsw_drop");
            inServer("nft add chain ip tsw_drop in '{ type filter hook input priority 0; }'");
            inServer("nft add rule ip tsw_drop in ip saddr 192.0.2.2 drop");
            run("ip route del default via " + env("LAB_GATEWAY") + dev + "; ip route del 192.0.2.0/24" + dev);
            QVERIFY2(waitState(c, "reconnecting", 5s), "the routes' going went unnoticed");
            std::this_thread::sleep_for(500ms);
            inServer("nft delete table ip tsw_drop");
            QVERIFY2(waitState(c, "connected", 15s), c.finished() ? c.result().c_str() : "not back on the host route");
            run("ip route add 192.0.2.0/24" + dev + " proto kernel scope link src 192.0.2.2; ip route replace default via " +
                env("LAB_GATEWAY") + dev);
            bool heard = false;
            for (int i = 0; i < 100 && !heard; ++i) {
                const std::string log = readFile(logPath) + readFile(serviceLog).substr(serviceLogBefore);
                heard = log.find("The way to the gateway is back") != std::string::npos;
                if (!heard)
                    std::this_thread::sleep_for(50ms);
            }
            QVERIFY2(heard, "the host watch did not see the routes come back");
            probeFor(1s); // (a reconnect it set off would be under way by now)
        } else if (event == "silent") {
            inServer("nft add table ip tsw_drop");
            inServer("nft add chain ip tsw_drop in '{ type filter hook input priority 0; }'");
            inServer("nft add rule ip tsw_drop in ip saddr 192.0.2.2 drop");
            lostAt = Clock::now();
            QVERIFY2(waitState(c, "reconnecting", 10s), "the dead gateway went unnoticed");
            const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lostAt);
            qInfo("dead peer noticed after %lld ms", static_cast<long long>(noticed.count()));
            // The gateway asks for a dead-peer interval of 2 s, libopenconnect's shortest: a dead
            // peer is noticed within 2.5 times that, plus a second (see reconnect.cpp).
            QVERIFY2(noticed <= 6000ms, qPrintable(QString::number(noticed.count())));
            probeFor(4s);
            inServer("nft delete table ip tsw_drop");
        }
        backAt = Clock::now();
        if (event != "link-long" && event != "certificate")
            dnsKept();
        if (QTest::currentTestFailed())
            return;

        if (!closing.isEmpty()) {
            QVERIFY2(c.finished(40s), "the connection did not end");
            QCOMPARE(QString::fromStdString(c.result()), closing);
            QVERIFY(!deviceExists(device));
            // Its end puts the system's DNS back, once.
            QCOMPARE(QString::fromStdString(resolvConfOnce(ownDns)), QString::fromStdString(ownDns));
            QCOMPARE(dnsChanges.count(), 1);
            // Given up without a way to the gateway, the engine could not log the session off:
            // the gateway keeps it until its own timeout (cleared here for the next case).
            if (event == "link-long") {
                QCOMPARE(gatewaySessions(env("LAB_OCCTL_DPD")), 1);
                clearGateway(env("LAB_OCCTL_DPD"));
            }
        } else {
            QVERIFY2(waitState(c, "connected", 30s), c.finished() ? c.result().c_str() : "not back in time");
            const auto traffic = timeToTraffic(20s);
            QVERIFY2(traffic >= 0ms, "no traffic after the reconnection");
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - backAt);
            qInfo("%s: traffic again %lld ms after the way back opened (the gap: %lld ms in all)", qPrintable(event),
                  static_cast<long long>(gap.count()),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lostAt).count()));
            QCOMPARE(QString::fromStdString(statusNow().value("tunnelAddress", "")), QString::fromStdString(address));
        }
        // Fail-closed: while the tunnel was away, nothing for its network took the uplink.
        QCOMPARE(uplink.packets(), 0L);

        // The application heard the same states, in the same order, as the report showed.
        QStringList told;
        for (const auto &call : m_app->calls()) {
            QCOMPARE(QString::fromStdString(call.args.at("connected")), QString("b:true"));
            told << QString::fromStdString(call.args.at("state")).mid(2);
            // The report said the same as the application was told, at the time it was told.
            QCOMPARE(QString::fromStdString(call.snapshot), told.last());
        }
        const QStringList expected = closing.isEmpty() ? QStringList{"connected", "reconnecting", "connected"}
                                                       : QStringList{"connected", "reconnecting"};
        QCOMPARE(told, expected);
        if (!closing.isEmpty())
            QVERIFY(trail.reaches("disconnected"));
        QStringList shown = trail.states();
        qInfo("the report showed: %s; the application was told: %s", qPrintable(shown.join(", ")), qPrintable(told.join(", ")));
        if (!closing.isEmpty())
            QCOMPARE(shown.takeLast(), QString("disconnected"));
        QCOMPARE(shown, expected);

        if (closing.isEmpty()) {
            // Back in the tunnel, its DNS still the same file; the disconnect puts the system's
            // back, once.
            QCOMPARE(QString::fromStdString(readFile(kResolvConf)), QString::fromStdString(tunnelDns));
            QCOMPARE(dnsChanges.count(), 0);
            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(20s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
            QCOMPARE(QString::fromStdString(resolvConfOnce(ownDns)), QString::fromStdString(ownDns));
            QCOMPARE(dnsChanges.count(), 1);
        }
    }

    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_logDir.empty())
            return;
        EngineApi::get().vpnDisconnect();
        link("up");
        run("ip addr add 192.0.2.2/24 dev " + env("LAB_CLIENT_LINK"));
        run("ip addr del 192.0.2.3/24 dev " + env("LAB_CLIENT_LINK"));
        run("ip route replace 192.0.2.0/24 dev " + env("LAB_CLIENT_LINK") + " proto kernel scope link src 192.0.2.2");
        run("ip route replace default via " + env("LAB_GATEWAY") + " dev " + env("LAB_CLIENT_LINK"));
        inServer("nft delete table ip tsw_drop");
        if (m_otherCertificate)
            restartGateway("ocserv-dpd.conf");
        const std::string left = clearGateway(env("LAB_OCCTL_DPD"));
        if (!left.empty())
            QFAIL(("the gateway still holds " + left).c_str());
    }

    void cleanupTestCase()
    {
        if (m_logDir.empty())
            return;
        run("ip route del default via " + env("LAB_GATEWAY") + " dev " + env("LAB_CLIENT_LINK"));
        if (m_ownBus > 0)
            kill(m_ownBus, SIGTERM);
        QCOMPARE(run("ip -o link show type tun"), std::string());
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestEngineReconnectE2E)
#include "tst_engine_reconnect_e2e.moc"

// The engine's routes against a real gateway (ocserv in the lab built by lab.sh): every route the
// report names is in force through the tunnel, also over an equal route the system had already;
// the gateway itself stays outside the tunnel whenever a tunnelled route covers it; a second
// connect never stacks on a running one; a full tunnel lets no IPv6 around it. After each
// connection the system's routing tables are as they were before it.
#include "engine_client.h"
#include "lab_mounts.h"

#include <QtTest>

#include "../support/toolskip.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessaway::e2e;

namespace {


// The device the kernel sends `address` through ("unreachable" when it refuses to).
std::string deviceFor(const std::string &address)
{
    const std::string out = run(std::string("ip ") + (address.find(':') != std::string::npos ? "-6 " : "-4 ") +
                                "route get " + address);
    if (out.rfind("unreachable", 0) == 0 || out.find("Network is unreachable") != std::string::npos ||
        out.find("No route to host") != std::string::npos)
        return "unreachable";
    const size_t p = out.find(" dev ");
    if (p == std::string::npos)
        return out;
    const size_t b = p + 5;
    return out.substr(b, out.find(' ', b) - b);
}

// The middle address of a network "a.b.c.d/n" (the one the engine checks too).
std::string middleOf(const std::string &cidr)
{
    const size_t slash = cidr.find('/');
    in_addr a{};
    inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a);
    const int prefix = std::stoi(cidr.substr(slash + 1));
    uint32_t n = ntohl(a.s_addr);
    if (prefix < 32)
        n |= uint32_t(1) << (31 - prefix);
    a.s_addr = htonl(n);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::vector<std::string> reportedRoutes(const Json &s)
{
    const std::string text = s.value("routes", "");
    if (text == "all traffic")
        return {"0.0.0.0/1", "128.0.0.0/1"};
    std::vector<std::string> out;
    for (size_t b = 0; b < text.size();) {
        const size_t e = text.find(", ", b);
        out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        b = e == std::string::npos ? text.size() : e + 2;
    }
    return out;
}

// Both routing tables as the kernel lists them.
std::string routeTables()
{
    return run("ip -4 -o route show table main; ip -6 -o route show table main");
}

// A UDP datagram to an IPv6 address: 0 when the kernel sent it, else the errno.
int sendUdp6(const std::string &address)
{
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(9);
    inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    const int rc = int(sendto(s, "probe", 5, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    const int err = rc < 0 ? errno : 0;
    close(s);
    return err;
}

// Requests for the lab's gateway instances: "main" (full tunnel unless routes are given) and
// "split" (pushes routes per user).
Json labRequest(const std::string &logPath, const std::string &instance, const std::string &user = "alice")
{
    Json r = baseRequest(logPath);
    if (instance == "split") {
        r["host"] = env("LAB_GATEWAY") + ":6443";
        r["username"] = user;
        r["password"] = user == "certuser" ? "certpass" : "alice-Secr3t";
    }
    return r;
}

std::string tunnelGateway(const std::string &instance)
{
    return instance == "split" ? "10.80.0.1" : "10.77.0.1";
}

} // namespace

class TestEngineRoutesE2E : public QObject {
    Q_OBJECT

    std::string m_logDir;
    int m_case = 0;
    std::string m_tablesBefore;
    std::vector<std::string> m_madeRoutes; // "ip route add" arguments of routes a case made

    std::string logPath() { return m_logDir + "/engine-routes-" + std::to_string(++m_case) + ".log"; }

    void makeRoute(const std::string &args)
    {
        const std::string out = run("ip route add " + args);
        QVERIFY2(out.empty(), out.c_str());
        m_madeRoutes.push_back(args);
    }

    // Every route the report names goes through the report's device.
    void checkReportedRoutesInForce(const Json &s)
    {
        const std::string dev = s.value("device", "");
        const auto routes = reportedRoutes(s);
        QVERIFY(!routes.empty());
        for (const auto &r : routes)
            QVERIFY2(deviceFor(middleOf(r)) == dev,
                     (r + " is reported through " + dev + " but " + middleOf(r) + " goes by " + deviceFor(middleOf(r))).c_str());
    }

private slots:
    void initTestCase()
    {
        if (env("LAB_DIR").empty())
            TESSAWAY_SKIP_MISSING("run through lab.sh, which builds the gateway lab");
        m_logDir = env("LAB_DIR");
        EngineApi::get();
    }

    void init()
    {
        m_tablesBefore = routeTables();
    }

    // A route equal to one the system has already (a container bridge's, a hand-made one,
    // another tunnel's half of the address space) is put through the tunnel all the same; the
    // system's own is in force again after the disconnect.
    void equalRouteGoesThroughTunnel_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("existing"); // made before the connect
        QTest::addColumn<QString>("routes");   // the request's routes member
        QTest::addColumn<QString>("probe");    // an address in the route
        const QString link = QString::fromStdString(env("LAB_CLIENT_LINK"));
        QTest::newRow("gateway's split route over a bridge's") << "split" << "172.17.0.0/16 dev " + link << "" << "172.17.3.4";
        QTest::newRow("request's route over a hand-made one")
            << "main" << "10.99.0.0/16 via " + QString::fromStdString(env("LAB_GATEWAY")) << "10.99.0.0/16" << "10.99.200.1";
        QTest::newRow("full tunnel over another's half")
            << "main" << "0.0.0.0/1 via " + QString::fromStdString(env("LAB_GATEWAY")) << "" << "1.2.3.4";
    }

    void equalRouteGoesThroughTunnel()
    {
        QFETCH(QString, instance);
        QFETCH(QString, existing);
        QFETCH(QString, routes);
        QFETCH(QString, probe);
        makeRoute(existing.toStdString());
        const std::string before = routeTables();
        const std::string link = env("LAB_CLIENT_LINK");
        QCOMPARE(QString::fromStdString(deviceFor(probe.toStdString())), QString::fromStdString(link));

        Json req = labRequest(logPath(), instance.toStdString());
        if (!routes.isEmpty())
            req["routes"] = routes.toStdString();
        {
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no connection in time");
            const Json s = status();
            const std::string dev = s["device"];
            QCOMPARE(QString::fromStdString(deviceFor(probe.toStdString())), QString::fromStdString(dev));
            checkReportedRoutesInForce(s);
            QVERIFY2(roundTrip(tunnelGateway(instance.toStdString())), "no traffic through the tunnel");
            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
        QCOMPARE(QString::fromStdString(routeTables()), QString::fromStdString(before));
        QCOMPARE(QString::fromStdString(deviceFor(probe.toStdString())), QString::fromStdString(link));
    }

    // A tunnelled route that covers the gateway's own address: the gateway stays on its
    // present path (else the tunnel's packets would enter the tunnel), and the tunnel works.
    void gatewayInsideTunnelledNetwork_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("routes");
        QTest::addColumn<QString>("inside"); // an address in the route, off the gateway
        QTest::addColumn<bool>("viaRouter");  // the gateway's routed address, through a default route
        QTest::newRow("gateway's split route") << "split" << "certuser" << "" << "192.0.2.100" << false;
        QTest::newRow("request's 0.0.0.0/0") << "main" << "alice" << "0.0.0.0/0" << "198.51.100.7" << false;
        QTest::newRow("request's 0.0.0.0/0 over the default route") << "main" << "alice" << "0.0.0.0/0" << "203.0.113.9" << true;
        QTest::newRow("request's route over the link's network") << "main" << "alice" << "192.0.2.0/24" << "192.0.2.100" << false;
    }

    void gatewayInsideTunnelledNetwork()
    {
        QFETCH(QString, instance);
        QFETCH(QString, user);
        QFETCH(QString, routes);
        QFETCH(QString, inside);
        QFETCH(bool, viaRouter);
        const std::string link = env("LAB_CLIENT_LINK");
        const std::string gateway = viaRouter ? env("LAB_GATEWAY_ROUTED") : env("LAB_GATEWAY");
        Json req = labRequest(logPath(), instance.toStdString(), user.toStdString());
        if (!routes.isEmpty())
            req["routes"] = routes.toStdString();
        if (viaRouter) {
            makeRoute("default via " + env("LAB_GATEWAY"));
            req["host"] = gateway; // not in the certificate's names: accepted unverified
            req["caCert"] = nullptr;
            req["insecureSkipVerify"] = true;
        }
        {
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no connection in time");
            const Json s = status();
            const std::string dev = s["device"];
            checkReportedRoutesInForce(s);
            QCOMPARE(QString::fromStdString(deviceFor(gateway)), QString::fromStdString(link));
            // The rest of the tunnelled network does go through the tunnel.
            QCOMPARE(QString::fromStdString(deviceFor(inside.toStdString())), QString::fromStdString(dev));
            for (int i = 0; i < 3; ++i)
                QVERIFY2(roundTrip(tunnelGateway(instance.toStdString())), "no traffic through the tunnel");
            QCOMPARE(QString::fromStdString(status().value("state", "")), QString("connected"));
            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
    }

    // A second connect while a connection is up is refused at once, with a plain message, and
    // leaves the running connection whole: its report, its routes, its traffic.
    void secondConnectRefused()
    {
        const std::string gateway = env("LAB_GATEWAY"), link = env("LAB_CLIENT_LINK");
        Connection first(labRequest(logPath(), "main"));
        QVERIFY2(waitForState(first, "connected"), first.finished() ? first.result().c_str() : "no connection in time");
        const Json before = status();
        const std::string dev = before["device"];
        for (const char *instance : {"main", "split"}) {
            Connection second(labRequest(logPath(), instance));
            QVERIFY2(second.finished(2s), "the second connect did not return at once");
            QCOMPARE(QString::fromStdString(second.result()),
                     QString("Another VPN connection is already up; disconnect it before connecting again."));
            const Json s = status();
            QCOMPARE(QString::fromStdString(s.value("state", "")), QString("connected"));
            QCOMPARE(QString::fromStdString(s.value("device", "")), QString::fromStdString(dev));
            QCOMPARE(QString::fromStdString(s.value("connectedSince", "")), QString::fromStdString(before["connectedSince"]));
            checkReportedRoutesInForce(s);
            QCOMPARE(QString::fromStdString(deviceFor("1.2.3.4")), QString::fromStdString(dev));
            QCOMPARE(QString::fromStdString(deviceFor(gateway)), QString::fromStdString(link));
            QVERIFY2(roundTrip("10.77.0.1"), "no traffic through the first tunnel");
        }
        QCOMPARE(gatewaySessions(env("LAB_OCCTL_MAIN"), "users"), 1);
        QCOMPARE(gatewaySessions(env("LAB_OCCTL_SPLIT"), "users"), 0);
        QVERIFY(!first.finished());
        EngineApi::get().vpnDisconnect();
        QVERIFY(first.finished(10s));
        QCOMPARE(QString::fromStdString(first.result()), QString());
        // Once the first has ended, a connect goes ahead again.
        Connection third(labRequest(logPath(), "split"));
        QVERIFY2(waitForState(third, "connected"), third.finished() ? third.result().c_str() : "no connection in time");
        checkReportedRoutesInForce(status());
    }

    // The tunnel carries no IPv6: under a full tunnel no IPv6 packet leaves by the uplink; a
    // split tunnel leaves IPv6 alone.
    void ipv6AroundTunnel_data()
    {
        QTest::addColumn<QString>("routes");
        QTest::addColumn<bool>("closed");
        QTest::newRow("full tunnel") << "" << true;
        QTest::newRow("full tunnel by 0.0.0.0/0") << "0.0.0.0/0" << true;
        QTest::newRow("split tunnel") << "10.99.0.0/16" << false;
    }

    void ipv6AroundTunnel()
    {
        QFETCH(QString, routes);
        QFETCH(bool, closed);
        const std::string link = env("LAB_CLIENT_LINK");
        const std::string outside = "2001:db8:ff::1"; // beyond the uplink's network
        QCOMPARE(QString::fromStdString(deviceFor(outside)), QString::fromStdString(link));
        QCOMPARE(sendUdp6(outside), 0);
        Json req = labRequest(logPath(), "main");
        if (!routes.isEmpty())
            req["routes"] = routes.toStdString();
        {
            Connection c(req);
            QVERIFY2(waitForState(c, "connected"), c.finished() ? c.result().c_str() : "no connection in time");
            QVERIFY2(roundTrip("10.77.0.1"), "no traffic through the tunnel");
            if (closed) {
                QCOMPARE(QString::fromStdString(deviceFor(outside)), QString("unreachable"));
                for (const char *address : {outside.c_str(), "2400:cb00::1", "fd00::1", "8000::1"}) {
                    const int err = sendUdp6(address);
                    QVERIFY2(err == EHOSTUNREACH || err == ENETUNREACH, address);
                }
            } else {
                QCOMPARE(QString::fromStdString(deviceFor(outside)), QString::fromStdString(link));
                QCOMPARE(sendUdp6(outside), 0);
            }
            EngineApi::get().vpnDisconnect();
            QVERIFY(c.finished(10s));
            QCOMPARE(QString::fromStdString(c.result()), QString());
        }
        QCOMPARE(QString::fromStdString(deviceFor(outside)), QString::fromStdString(link));
        QCOMPARE(sendUdp6(outside), 0);
    }

    // Every case leaves the routing tables as it found them (routes it made itself aside) and
    // the gateways empty.
    void cleanup()
    {
        LAB_MOUNTS_STILL_OWN();
        if (m_logDir.empty())
            return;
        for (auto it = m_madeRoutes.rbegin(); it != m_madeRoutes.rend(); ++it)
            run("ip route del " + *it);
        m_madeRoutes.clear();
        const std::string after = routeTables();
        for (const char *sock : {"LAB_OCCTL_MAIN", "LAB_OCCTL_SPLIT"}) {
            const std::string left = clearGateway(env(sock));
            if (!left.empty())
                QFAIL(("the gateway still holds " + left).c_str());
        }
        QCOMPARE(QString::fromStdString(after), QString::fromStdString(m_tablesBefore));
    }

    void cleanupTestCase()
    {
        if (!m_logDir.empty())
            QCOMPARE(run("ip -o link show type tun"), std::string());
    }
};

TESSAWAY_GUILESS_TEST_MAIN(TestEngineRoutesE2E)
#include "tst_engine_routes_e2e.moc"

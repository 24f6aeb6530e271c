// The connection service's check of what its unprivileged tunnel process sends: that process
// speaks to the gateway, so the service takes from it only what the tunnel request allows, in a
// narrow form. One table of refused messages, the accepted forms, and the socket's bounds.
#include "tunnelnetwork.h"

#include <QtTest>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessaway::corlith;
using Json = nlohmann::json;

namespace {

TunnelRequest allowed()
{
    TunnelRequest t;
    t.gateway = "vpn.example.test";
    t.url = "https://vpn.example.test/";
    t.address = "192.0.2.1";
    t.serverCert = "pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    t.cookie = "c";
    t.routes = parseRoutes("10.1.0.0/16");
    return t;
}

// A configure message that passes both the check of its form and the check against the host, so a
// row that changes one member fails for that member only. Its routes hold the profile's route and
// one more that the gateway adds.
Json configure()
{
    return {{"type", "configure"},  {"address", "10.77.0.2"},      {"netmask", "255.255.255.0"},
            {"mtu", 1400},          {"routes", "10.1.0.0/16,172.16.0.0/12"}, {"gatewayAddress", "192.0.2.1"},
            {"dns", {"10.77.0.1", "2001:db8::53"}}, {"domain", "corp.example.test, lab.example.test"}};
}

// A status message in good form; rows spoil one member of a copy.
Json status()
{
    return {{"type", "status"}, {"state", "connected"}, {"transport", "DTLS"}, {"cipher", "AES-256-GCM"},
            {"bytesSent", 10},  {"bytesReceived", 20},  {"packetsSent", 1},  {"packetsReceived", 2}};
}

} // namespace

// A configure goes through two stages here. TunnelChildChecker::check looks at the form of a
// message and compares it with the request, and throws Failure; refusedNetwork then compares the
// resulting plan with the host's own network and returns a reason or nothing. refused() covers the
// first stage and network() the second, where each row must pass the first. The checker remembers
// what it has taken, so tests use a new one wherever an earlier message would get in the way.
class TestTunnelChild : public QObject {
    Q_OBJECT

private slots:
    void accepted()
    {
        const TunnelRequest request = allowed();
        // One checker takes configure, status and closing in this order. Closing has to be last,
        // because the checker refuses what comes after it.
        TunnelChildChecker checker(request);
        const auto m = checker.check(configure().dump());
        QVERIFY(m.kind == TunnelChildChecker::Message::Kind::Configure);
        QCOMPARE(QString::fromStdString(m.plan.address), QStringLiteral("10.77.0.2"));
        QCOMPARE(m.plan.mtu, 1400);
        QCOMPARE(int(m.plan.routes.size()), 2);
        QCOMPARE(QString::fromStdString(m.plan.gatewayAddress), QStringLiteral("192.0.2.1"));
        QCOMPARE(int(m.plan.dnsServers.size()), 2);
        QVERIFY(checker.check(status().dump()).status.bytesReceived == 20);
        QVERIFY(checker.check(R"({"type":"closing","text":"The gateway ended the session."})").closing ==
                "The gateway ended the session.");
        // What the tunnel process's own side sends passes the check.
        TunnelChildChecker again(request);
        // A new checker, since the first one has its configure already and would refuse a second.
        // The plan is written out as a message again and must pass.
        const auto round = again.check(configureMessage(m.plan));
        QCOMPARE(QString::fromStdString(round.plan.domain), QStringLiteral("corp.example.test, lab.example.test"));
        // An IPv6 gateway in another spelling of the same address; no host route at all.
        TunnelRequest v6 = allowed();
        // The request says 2001:db8:0::1 and the message 2001:db8::1. Comparing the texts would
        // refuse the message, so the addresses themselves have to be compared.
        v6.address = "2001:db8:0::1";
        Json other = configure();
        other["gatewayAddress"] = "2001:db8::1";
        QVERIFY(TunnelChildChecker(v6).check(other.dump()).plan.gatewayAddress == "2001:db8::1");
        // Empty asks for no host route and is in good form. Whether the gateway stays reachable
        // without one is for refusedNetwork to decide, in the table further down.
        other["gatewayAddress"] = "";
        QVERIFY(TunnelChildChecker(request).check(other.dump()).plan.gatewayAddress.empty());
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("before"); // a message accepted first ("" none)
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        // A row passes {} for no earlier message: that makes a null Json, which is stored as an
        // empty text and skipped by refused().
        const auto row = [](const char *name, const Json &before, const std::string &text, const char *expected) {
            QTest::newRow(name) << QByteArray::fromStdString(before.is_null() ? "" : before.dump()) << QByteArray::fromStdString(text)
                                << expected;
        };
        // A null value removes the member instead of setting it to null, which is how the row for
        // a missing member is made.
        const auto with = [](const char *key, const Json &value) {
            Json j = configure();
            if (value.is_null())
                j.erase(key);
            else
                j[key] = value;
            return j.dump();
        };
        row("host route for another address", {}, with("gatewayAddress", "198.51.100.7"), "\"gatewayAddress\" is not the address the login reached.");
        // This is the gateway's own name from the request, yet it is refused: only an address can
        // match the address the login reached.
        row("host route for a name", {}, with("gatewayAddress", "vpn.example.test"), "\"gatewayAddress\" is not the address the login reached.");
        row("profile route dropped", {}, with("routes", "172.16.0.0/12"), "\"routes\" leave out the profile's routes.");
        row("profile route widened", {}, with("routes", "10.0.0.0/8"), "\"routes\" leave out the profile's routes.");
        row("route not a network", {}, with("routes", "10.1.0.0/16,example.test"), "\"routes\":");
        // The same good message twice, so the only fault is that it is the second.
        row("second configure", configure(), configure().dump(), "the tunnel is configured already.");
        // One byte over the limit. Spaces are not a JSON object either, so this sentence comes
        // only if the size is checked before parsing.
        row("oversized", {}, std::string(kChildMessageMax + 1, ' '), "it is larger than 8192 bytes.");
        row("not JSON", {}, "{\"type\":", "it is not a JSON object.");
        // The byte 0xff never occurs in UTF-8. The JSON around it is complete, so the byte alone
        // has to make the parse fail.
        row("not UTF-8", {}, "{\"type\":\"closing\",\"text\":\"\xff\"}", "it is not a JSON object.");
        row("unknown type", {}, R"({"type":"route"})", "unknown type.");
        row("unknown member", {}, with("script", "/bin/sh"), "unknown member \"script\".");
        row("member missing", {}, with("netmask", nullptr), "\"netmask\" is missing.");
        // The right number as text gets the same sentence as a number out of range.
        row("mtu as text", {}, with("mtu", "1400"), "\"mtu\" is not between 576 and 9000.");
        row("mtu too large", {}, with("mtu", 70000), "\"mtu\" is not between 576 and 9000.");
        row("address not IPv4", {}, with("address", "2001:db8::2"), "\"address\" is not a usable IPv4 address.");
        // The one bits are not in a single run from the left, so no prefix length fits this mask.
        row("netmask with holes", {}, with("netmask", "255.0.255.0"), "\"netmask\" is not a netmask.");
        row("DNS server a name", {}, with("dns", {"ns.example.test"}), "\"dns\" holds something other than an address.");
        row("four DNS servers", {}, with("dns", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}), "\"dns\" is not a list of at most three addresses.");
        // dump() writes the line break as an escape, so the message is valid JSON and the break
        // shows only in the decoded value. That value is what has to be checked.
        row("domain with an option", {}, with("domain", "corp.example.test\noptions ndots:9"), "\"domain\" holds control characters.");
        row("domain with shell characters", {}, with("domain", "$(reboot)"), "\"domain\" holds characters that are not in host names.");
        Json s = status();
        s["state"] = "connecting";
        row("status in an unknown state", {}, s.dump(), "\"state\" is neither connected nor reconnecting.");
        // Starts again from the good status; otherwise the bad state set above would still be
        // there and could be the reason for the refusal.
        s = status();
        s["bytesSent"] = -1;
        row("negative counter", {}, s.dump(), "\"bytesSent\" must be a whole number.");
        // A closing message with an empty text is accepted and still ends the conversation: the
        // status after it is good in itself.
        row("after the closing message", Json{{"type", "closing"}, {"text", ""}}, status().dump(), "it came after the closing message.");
        // 2049 bytes of text stay well under the 8192 allowed for a message, so the row reaches
        // the limit of the member and not that of the whole.
        row("closing too long", {}, Json{{"type", "closing"}, {"text", std::string(kClosingMax + 1, 'x')}}.dump(),
            "\"text\" is longer than 2048 bytes.");
    }

    void refused()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const TunnelRequest request = allowed();
        TunnelChildChecker checker(request);
        // Outside the try block on purpose: if the first message were refused, the exception would
        // fail the test and not pass for the expected refusal.
        if (!before.isEmpty())
            checker.check(before.toStdString());
        try {
            checker.check(text.toStdString());
            QFAIL("accepted");
        } catch (const Failure &f) {
            const QString what = QString::fromUtf8(f.what());
            // The expected text must follow the fixed beginning directly, but it may stop early,
            // as "\"routes\":" does.
            QVERIFY2(what.startsWith(QStringLiteral("The tunnel process sent a message the service refuses: ") + expected),
                     qPrintable(what));
        }
    }

    // A configure in good form that asks for a network the machine must keep as its own (a
    // gateway that took the tunnel process over): refused with the reason, for the closing
    // message. The host: 192.168.1.20/24 on its uplink, the router 192.168.1.1 on the way to
    // the gateway 192.0.2.1.
    void network_data()
    {
        // An empty profile has no routes, which stands for all traffic through the tunnel.
        QTest::addColumn<QString>("profile"); // the profile's routes
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected"); // "" accepted
        const auto with = [](std::initializer_list<std::pair<const char *, Json>> changes) {
            Json j = configure();
            for (const auto &[key, value] : changes)
                j[key] = value;
            return QByteArray::fromStdString(j.dump());
        };
        // Puts the profile's route first. Without it the checker would refuse the message for
        // leaving that route out, and refusedNetwork would not be reached.
        const auto routes = [&](const char *extra) { return with({{"routes", std::string("10.1.0.0/16,") + extra}}); };
        QTest::newRow("as the gateway assigns it") << "10.1.0.0/16" << with({}) << "";
        QTest::newRow("default route, host route kept") << "10.1.0.0/16" << routes("0.0.0.0/0") << "";
        QTest::newRow("all traffic, host route kept") << "" << with({{"routes", ""}}) << "";
        // Accepted because the uplink's own /24 is more specific than this /16 and keeps its
        // traffic.
        QTest::newRow("wider than the uplink's network") << "10.1.0.0/16" << routes("192.168.0.0/16") << "";
        QTest::newRow("wider than the gateway's host route") << "10.1.0.0/16" << routes("192.0.2.0/24") << "";
        // The same network is refused further down when only the gateway asks for it. Here the
        // profile names it, so it is the user's own choice.
        QTest::newRow("the profile's own route over the uplink's network")
            << "192.168.1.0/24" << with({{"routes", "192.168.1.0/24"}}) << "";
        QTest::newRow("an IPv6 DNS server") << "10.1.0.0/16" << with({{"dns", {"2001:db8::53"}}}) << "";
        QTest::newRow("route within loopback") << "10.1.0.0/16" << routes("127.0.0.0/8") << "the route 127.0.0.0/8 lies within loopback space (127.0.0.0/8)";
        QTest::newRow("host route within loopback") << "10.1.0.0/16" << routes("127.0.0.53/32") << "the route 127.0.0.53/32 lies within loopback space (127.0.0.0/8)";
        QTest::newRow("route within multicast") << "10.1.0.0/16" << routes("239.1.0.0/16") << "the route 239.1.0.0/16 lies within multicast space (224.0.0.0/4)";
        QTest::newRow("route within link-local") << "10.1.0.0/16" << routes("169.254.169.254/32")
                                                 << "the route 169.254.169.254/32 lies within link-local space (169.254.0.0/16)";
        QTest::newRow("the gateway's own address") << "10.1.0.0/16" << routes("192.0.2.1/32") << "the route 192.0.2.1/32 would take the gateway 192.0.2.1 off its host route";
        // The default route that is accepted above, but with no host route to keep the gateway out
        // of the tunnel.
        QTest::newRow("over the gateway, no host route") << "10.1.0.0/16" << with({{"routes", "10.1.0.0/16,0.0.0.0/0"}, {"gatewayAddress", ""}})
                                                         << "the route 0.0.0.0/0 would take the gateway 192.0.2.1 into the tunnel";
        // An empty route list also means everything; there is no route to name, so the sentence
        // differs.
        QTest::newRow("all traffic, no host route") << "" << with({{"routes", ""}, {"gatewayAddress", ""}})
                                                    << "all traffic, with no host route for the gateway 192.0.2.1, would take it into the tunnel";
        QTest::newRow("the uplink's network") << "10.1.0.0/16" << routes("192.168.1.0/24") << "the route 192.168.1.0/24 would take this machine's own network 192.168.1.0/24 into the tunnel";
        QTest::newRow("half the uplink's network") << "10.1.0.0/16" << routes("192.168.1.0/25") << "the route 192.168.1.0/25 would take this machine's own network 192.168.1.0/24 into the tunnel";
        QTest::newRow("the router") << "10.1.0.0/16" << routes("192.168.1.0/30") << "the route 192.168.1.0/30 would take this machine's router 192.168.1.1 into the tunnel";
        // The all-ones netmask shrinks the tunnel's network to the one address, so the row is
        // about the address and not about a network around it.
        QTest::newRow("tunnel address the gateway's") << "10.1.0.0/16" << with({{"address", "192.0.2.1"}, {"netmask", "255.255.255.255"}})
                                                      << "the tunnel address 192.0.2.1 is the gateway's own";
        // With the /24 netmask this also overlaps the uplink's network; the address is the reason
        // that must be given.
        QTest::newRow("tunnel address on the host") << "10.1.0.0/16" << with({{"address", "192.168.1.20"}}) << "the tunnel address 192.168.1.20 is on this machine already";
        QTest::newRow("tunnel address loopback") << "10.1.0.0/16" << with({{"address", "127.0.0.2"}}) << "the tunnel address 127.0.0.2 lies within loopback space (127.0.0.0/8)";
        QTest::newRow("netmask 0.0.0.0") << "10.1.0.0/16" << with({{"netmask", "0.0.0.0"}}) << "the netmask 0.0.0.0 would make the tunnel's network wider than /8";
        QTest::newRow("netmask /4") << "10.1.0.0/16" << with({{"netmask", "240.0.0.0"}}) << "the netmask 240.0.0.0 would make the tunnel's network wider than /8";
        QTest::newRow("tunnel's network over the gateway") << "10.1.0.0/16" << with({{"address", "192.0.2.9"}})
                                                           << "the tunnel's network 192.0.2.0/24 would take the gateway 192.0.2.1 into the tunnel";
        // The address .77 is free on this machine, so the row gets past the check of the address
        // and to the network around it.
        QTest::newRow("tunnel's network the uplink's") << "10.1.0.0/16" << with({{"address", "192.168.1.77"}})
                                                       << "the tunnel's network 192.168.1.0/24 would take this machine's own network 192.168.1.0/24 into the tunnel";
        QTest::newRow("DNS on loopback") << "10.1.0.0/16" << with({{"dns", {"10.77.0.1", "127.0.0.1"}}}) << "the DNS server 127.0.0.1 is not one outside this machine";
        QTest::newRow("DNS on IPv6 loopback") << "10.1.0.0/16" << with({{"dns", {"::1"}}}) << "the DNS server ::1 is not one outside this machine";
        QTest::newRow("DNS on mapped loopback") << "10.1.0.0/16" << with({{"dns", {"::ffff:127.0.0.53"}}}) << "the DNS server ::ffff:127.0.0.53 is not one outside this machine";
        QTest::newRow("DNS unspecified") << "10.1.0.0/16" << with({{"dns", {"0.0.0.0"}}}) << "the DNS server 0.0.0.0 is not one outside this machine";
        QTest::newRow("DNS link-local") << "10.1.0.0/16" << with({{"dns", {"fe80::1"}}}) << "the DNS server fe80::1 is not one outside this machine";
        // Names are judged one by one: corp.example.test has enough labels, "com" has one, and
        // that one is enough to refuse the plan.
        QTest::newRow("search domain a top-level name") << "10.1.0.0/16" << with({{"domain", "corp.example.test com"}})
                                                        << "the search domain \"com\" is not a name of two labels or more";
        QTest::newRow("search domain the root") << "10.1.0.0/16" << with({{"domain", "."}}) << "the search domain \".\" is not a name of two labels or more";
        QTest::newRow("search domain with an empty label") << "10.1.0.0/16" << with({{"domain", "corp..example.test"}})
                                                           << "the search domain \"corp..example.test\" is not a name of two labels or more";
        // Each name has two labels and would pass alone, so the count of seven is the only reason.
        QTest::newRow("seven search domains") << "10.1.0.0/16" << with({{"domain", "a.test b.test c.test d.test e.test f.test g.test"}})
                                              << "more than 6 search domains";
    }

    void network()
    {
        QFETCH(QString, profile);
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        TunnelRequest request = allowed();
        // The profile's routes have to agree with those in the row's text, or the checker refuses
        // the message before the host is looked at.
        request.routes = parseRoutes(profile.toStdString());
        HostNetwork host;
        // Addresses are numbers with the first octet highest: 0xc0a80114 is c0.a8.01.14 in hex, or
        // 192.168.1.20.
        host.addresses = {0x7f000001u, 0xc0a80114u}; // 127.0.0.1, 192.168.1.20
        host.uplink = {{0xc0a80114u, 24}};
        host.via = HostNetwork::Net{0xc0a80101u, 24};
        TunnelChildChecker checker(request);
        TunnelChildChecker::Message m;
        try {
            m = checker.check(text.toStdString()); // in good form
        } catch (const Failure &f) {
            // A row refused for its form would say nothing about the network check, so this counts
            // as a failure of the row.
            QFAIL(f.what());
        }
        QVERIFY(m.kind == TunnelChildChecker::Message::Kind::Configure);
        const auto refused = refusedNetwork(m.plan, request, host);
        // No reason becomes "", which matches the accepted rows. The whole sentence is compared
        // here, not just its beginning.
        QCOMPARE(QString::fromStdString(refused.value_or("")), expected);
    }

    // The host as the service reads it: its addresses, and the uplink a gateway is reached
    // through (here the loopback one, the only link every machine has).
    void hostNetwork()
    {
        const HostNetwork host = HostNetwork::current("127.0.0.1");
        // Exactly once: the loopback address must be in the list and must not be doubled.
        QVERIFY(std::count(host.addresses.begin(), host.addresses.end(), 0x7f000001u) == 1);
    }

    // The socket's own bounds: a longer message, or a descriptor nobody asked for, is refused
    // whole; a descriptor asked for comes through.
    void socketBounds()
    {
        int sv[2];
        // SOCK_SEQPACKET keeps each message whole, so one send matches one receive, and a message
        // that was refused leaves nothing behind for the next call to read.
        QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        QVERIFY(sendMessage(sv[0], std::string(100, 'x')));
        // 100 bytes against a limit of 99: the message is marked oversized and its text is
        // dropped, not cut to fit.
        auto got = receiveMessage(sv[1], 99);
        QVERIFY(got && got->oversized && got->text.empty());
        QVERIFY(sendMessage(sv[0], "{}", STDIN_FILENO));
        // Two bytes are far below the limit, but without a pointer for the descriptor the one that
        // came along makes the message count as oversized.
        got = receiveMessage(sv[1], 100);
        QVERIFY(got && got->oversized);
        QVERIFY(sendMessage(sv[0], "{}", STDIN_FILENO));
        int fd = -1;
        got = receiveMessage(sv[1], 100, &fd);
        // The descriptor arrives as a new number of this process, so it lies above the three
        // standard ones. It belongs to the receiver, who closes it.
        QVERIFY(got && !got->oversized && got->text == "{}" && fd > STDERR_FILENO);
        close(fd);
        close(sv[0]);
        // With the queue empty and the other end closed, the result is empty, which sets this
        // apart from an oversized message.
        QVERIFY(!receiveMessage(sv[1], 100)); // the other side has gone
        close(sv[1]);
    }
};

QTEST_GUILESS_MAIN(TestTunnelChild)
#include "tst_tunnelchild.moc"

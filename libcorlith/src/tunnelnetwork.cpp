#include "tunnelnetwork.h"

#include "claim.h"
#include "dns.h"
#include "log.h"
#include "tun.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace tessaway::corlith {

namespace {

using nlohmann::json;

// The system's routes belong to one tunnel at a time (vpnConnect refuses a connect while
// another connection is up; one made while another is being ended waits here for it). The
// tunnel that owns them also holds the tunnel claim, which tells other processes that its
// routes and DNS are not leftovers.
std::mutex g_routesMutex;
// Signalled by releaseSystemRoutes() alone. A cancel or another process giving up its claim does
// not signal it, which is why both waits on it time out and look again.
std::condition_variable g_routesFree;
bool g_routesOwned = false;
TunnelClaim g_claim;
// How long a tunnel waits for another process's tunnel to end (one being taken back).
constexpr auto kClaimWait = std::chrono::seconds(5);

[[noreturn]] void refuse(const std::string &why)
{
    throw Failure("The tunnel process sent a message the service refuses: " + why);
}

// Comparing as unsigned keeps bytes from 0x80 up out of the control range, so UTF-8 text passes.
bool controlFree(const std::string &s)
{
    return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The reference points into `j` and is valid only while `j` lives.
const json &member(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end())
        refuse(std::string("\"") + name + "\" is missing.");
    return *it;
}

std::string text(const json &j, const char *name, size_t max)
{
    const json &v = member(j, name);
    if (!v.is_string())
        refuse(std::string("\"") + name + "\" must be a text.");
    const auto &s = v.get_ref<const std::string &>();
    if (s.size() > max)
        refuse(std::string("\"") + name + "\" is longer than " + std::to_string(max) + " bytes.");
    if (!controlFree(s))
        refuse(std::string("\"") + name + "\" holds control characters.");
    return s;
}

// The JSON library stores a negative, fractional or over-large number as another type, so the type
// test alone refuses them before the conversion.
uint64_t counter(const json &j, const char *name)
{
    const json &v = member(j, name);
    if (!v.is_number_unsigned())
        refuse(std::string("\"") + name + "\" must be a whole number.");
    return v.get<uint64_t>();
}

// Refuses extra members; missing ones are caught by member() when they are read. The offending key
// comes from the sender, so it is cut to 64 bytes and its control characters are replaced before
// it enters the error text.
void onlyMembers(const json &j, std::initializer_list<const char *> names)
{
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::none_of(names.begin(), names.end(), [&](const char *n) { return it.key() == n; })) {
            std::string key = it.key().substr(0, 64);
            std::replace_if(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
            refuse("unknown member \"" + key + "\".");
        }
}

std::optional<in_addr> ipv4(const std::string &s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return std::nullopt;
    return a;
}

// Compares the binary form, so two spellings of one IPv6 address match, such as "::1" and
// "0:0:0:0:0:0:0:1". The family that parses `a` must also parse `b`. An IPv4 address fills four
// bytes and the rest stay zero in both buffers, so comparing all 16 is right for either family.
// Text that is no address equals nothing.
bool sameAddress(const std::string &a, const std::string &b)
{
    unsigned char x[16]{}, y[16]{};
    for (const int family : {AF_INET, AF_INET6})
        if (inet_pton(family, a.c_str(), x) == 1)
            return inet_pton(family, b.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
    return false;
}

// Space, comma and semicolon are let through because the domain text may be a list. An empty text
// passes.
bool hostNameText(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ' ' || c == ',' || c == ';';
    });
}

// Address spaces that are never the tunnel's: the machine's own and its link's.
struct Space {
    uint32_t network;
    int prefix;
    const char *name;
};
constexpr Space kForeignSpaces[] = {
    {0x00000000u, 8, "\"this network\" space (0.0.0.0/8)"},
    {0x7f000000u, 8, "loopback space (127.0.0.0/8)"},
    {0xa9fe0000u, 16, "link-local space (169.254.0.0/16)"},
    {0xe0000000u, 4, "multicast space (224.0.0.0/4)"},
    {0xf0000000u, 4, "reserved space (240.0.0.0/4)"},
};

uint32_t maskOf(int prefix)
{
    return prefix <= 0 ? 0 : ~uint32_t(0) << (32 - std::min(prefix, 32));
}

bool contains(uint32_t network, int prefix, uint32_t address)
{
    return (address & maskOf(prefix)) == (network & maskOf(prefix));
}

// The space a network lies within (it and all of it), if any.
const Space *foreignSpace(uint32_t network, int prefix)
{
    for (const auto &space : kForeignSpaces)
        if (prefix >= space.prefix && contains(space.network, space.prefix, network))
            return &space;
    return nullptr;
}

std::string dotted(uint32_t hostOrder)
{
    in_addr a{htonl(hostOrder)};
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string cidr(uint32_t network, int prefix)
{
    return dotted(network & maskOf(prefix)) + "/" + std::to_string(prefix);
}

int prefixOf(uint32_t maskHostOrder)
{
    int n = 0;
    while (n < 32 && (maskHostOrder & (uint32_t(1) << (31 - n))))
        ++n;
    return n;
}

// A DNS server that is the machine itself, nobody, a group or only on some link.
bool foreignServer(const std::string &server)
{
    in_addr v4{};
    if (inet_pton(AF_INET, server.c_str(), &v4) == 1)
        return foreignSpace(ntohl(v4.s_addr), 32) != nullptr;
    in6_addr v6{};
    if (inet_pton(AF_INET6, server.c_str(), &v6) != 1)
        return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t inner;
        std::memcpy(&inner, v6.s6_addr + 12, 4);
        return foreignSpace(ntohl(inner), 32) != nullptr;
    }
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6) ||
           IN6_IS_ADDR_LINKLOCAL(&v6);
}

// A search domain as a name of two labels or more, each 1-63 characters (one final dot allowed):
// a top-level name or the root would send every lookup under it to the gateway's servers.
bool searchDomain(std::string d)
{
    if (!d.empty() && d.back() == '.')
        d.pop_back();
    if (d.empty() || d.size() > 253)
        return false;
    size_t labels = 0;
    for (size_t start = 0;;) {
        const size_t dot = d.find('.', start);
        const size_t len = (dot == std::string::npos ? d.size() : dot) - start;
        if (len == 0 || len > 63 || d[start] == '-')
            return false;
        ++labels;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return labels >= 2;
}

constexpr size_t kSearchDomainsMax = 6;

} // namespace

HostNetwork HostNetwork::current(const std::string &gateway)
{
    HostNetwork host;
    const auto path = TunDevice::outsidePath(gateway, 0);
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
            const int prefix = i->ifa_netmask ? prefixOf(ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr)) : 32;
            host.addresses.push_back(a);
            if (path && path->oif > 0 && int(if_nametoindex(i->ifa_name)) == path->oif)
                host.uplink.push_back({a, prefix});
        }
        freeifaddrs(list);
    }
    if (path) {
        const uint32_t source = ntohl(path->source);
        if (path->source && std::none_of(host.uplink.begin(), host.uplink.end(), [&](const Net &n) { return n.address == source; }))
            host.uplink.push_back({source, 32});
        if (path->via) {
            Net via{ntohl(path->via), 32};
            for (const auto &n : host.uplink)
                if (contains(n.address, n.prefix, via.address))
                    via.prefix = std::min(via.prefix, n.prefix);
            host.via = via;
        }
    }
    return host;
}

std::optional<std::string> refusedNetwork(const NetworkPlan &plan, const TunnelRequest &allowed, const HostNetwork &host)
{
    const auto address = ipv4(plan.address);
    if (!address)
        return "the tunnel address " + plan.address + " is not an IPv4 address";
    const uint32_t a = ntohl(address->s_addr);
    in_addr gw{};
    const bool gatewayV4 = inet_pton(AF_INET, allowed.address.c_str(), &gw) == 1;
    const uint32_t g = ntohl(gw.s_addr);
    if (const Space *s = foreignSpace(a, 32))
        return "the tunnel address " + plan.address + " lies within " + s->name;
    if (gatewayV4 && a == g)
        return "the tunnel address " + plan.address + " is the gateway's own";
    if (std::find(host.addresses.begin(), host.addresses.end(), a) != host.addresses.end())
        return "the tunnel address " + plan.address + " is on this machine already";
    int tunnelPrefix = 32;
    if (!plan.netmask.empty()) {
        const auto mask = ipv4(plan.netmask);
        tunnelPrefix = mask ? prefixOf(ntohl(mask->s_addr)) : 0;
        if (tunnelPrefix < 8)
            return "the netmask " + plan.netmask + " would make the tunnel's network wider than /8";
    }

    // The tunnel's own network is a route through the device too; an empty list is all traffic
    // (0.0.0.0/1 and 128.0.0.0/1, which cover the gateway).
    struct Checked {
        uint32_t network;
        int prefix;
        std::string what;
        bool gateways; // the gateway's, not the profile's
        bool hostRouted; // a host route keeps the gateway outside it (not the device's own network)
    };
    const bool hostRoute = !plan.gatewayAddress.empty();
    std::vector<Checked> routes;
    if (tunnelPrefix < 32)
        routes.push_back({a, tunnelPrefix, "the tunnel's network " + cidr(a, tunnelPrefix), true, false});
    for (size_t i = 0; i < plan.routes.size(); ++i)
        routes.push_back({plan.routes[i].network, plan.routes[i].prefix, "the route " + plan.routes[i].text(),
                          i >= allowed.routes.size(), hostRoute});
    if (gatewayV4 && !hostRoute && plan.routes.empty())
        return "all traffic, with no host route for the gateway " + allowed.address + ", would take it into the tunnel";
    for (const auto &r : routes) {
        if (const Space *s = foreignSpace(r.network, r.prefix))
            return r.what + " lies within " + s->name;
        if (gatewayV4 && contains(r.network, r.prefix, g) && (!r.hostRouted || r.prefix >= 32))
            return r.what + (r.hostRouted ? " would take the gateway " + allowed.address + " off its host route"
                                          : " would take the gateway " + allowed.address + " into the tunnel");
        if (!r.gateways)
            continue; // the profile's own: the user asked for them
        for (const auto &n : host.uplink)
            if (r.prefix >= n.prefix && contains(r.network, r.prefix, n.address))
                return r.what + " would take this machine's own network " + cidr(n.address, n.prefix) + " into the tunnel";
        if (host.via && r.prefix >= host.via->prefix && contains(r.network, r.prefix, host.via->address))
            return r.what + " would take this machine's router " + dotted(host.via->address) + " into the tunnel";
    }

    for (const auto &server : plan.dnsServers)
        if (foreignServer(server))
            return "the DNS server " + server + " is not one outside this machine";
    const auto domains = splitDomains(plan.domain);
    if (domains.size() > kSearchDomainsMax)
        return "more than " + std::to_string(kSearchDomainsMax) + " search domains";
    for (const auto &d : domains)
        if (!searchDomain(d))
            return "the search domain \"" + d + "\" is not a name of two labels or more";
    return std::nullopt;
}

// `cancelled` is called with g_routesMutex held, so it must not take or release the routes itself.
// The waits drop the mutex while they sleep.
bool takeSystemRoutes(const std::function<bool()> &cancelled, std::string &busy)
{
    std::unique_lock lock(g_routesMutex);
    while (g_routesOwned) {
        if (cancelled())
            return false;
        g_routesFree.wait_for(lock, std::chrono::milliseconds(50));
    }
    // The deadline is set only after this process's own tunnel has let go, so that wait does not
    // use up the time allowed for another process.
    const auto giveUp = std::chrono::steady_clock::now() + kClaimWait;
    for (;;) {
        const auto claim = g_claim.tryTake();
        if (claim == TunnelClaim::Result::Taken)
            break;
        if (claim == TunnelClaim::Result::Unavailable) {
            // Without the claim the tunnel still works; only its leftovers cannot be told from a
            // live tunnel's, so no process takes them back while they might be in use.
            logf(LogLevel::Warn, "%s cannot be opened (%s): other engines will not know this tunnel is live",
                 TunnelClaim::path(), std::strerror(errno));
            break;
        }
        if (cancelled())
            return false;
        if (std::chrono::steady_clock::now() > giveUp) {
            busy = "Another process's VPN tunnel is up on this system; end it first.";
            return false;
        }
        g_routesFree.wait_for(lock, std::chrono::milliseconds(50));
    }
    g_routesOwned = true;
    return true;
}

void releaseSystemRoutes()
{
    {
        // Claim and flag change under one lock, so a waiter that sees the flag cleared also finds
        // the claim released. The lock ends before the notification, so woken threads need not
        // wait for it.
        std::lock_guard lock(g_routesMutex);
        g_claim.release(); // after the routes and the DNS are taken back
        g_routesOwned = false;
    }
    g_routesFree.notify_all();
}

// The member names must match the list check() accepts for this type. Bytes that are not valid
// UTF-8 are replaced, where the library's default would throw.
std::string configureMessage(const NetworkPlan &plan)
{
    json j;
    j["type"] = "configure";
    j["address"] = plan.address;
    j["netmask"] = plan.netmask;
    j["mtu"] = plan.mtu;
    j["routes"] = routesText(plan.routes);
    j["gatewayAddress"] = plan.gatewayAddress;
    j["dns"] = plan.dnsServers;
    j["domain"] = plan.domain;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string statusMessage(const ChildStatus &s)
{
    json j;
    j["type"] = "status";
    j["state"] = s.state;
    j["transport"] = s.transport;
    j["cipher"] = s.cipher;
    j["bytesSent"] = s.bytesSent;
    j["bytesReceived"] = s.bytesReceived;
    j["packetsSent"] = s.packetsSent;
    j["packetsReceived"] = s.packetsReceived;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text is not shortened here, and check() refuses one of more than kClosingMax bytes.
std::string closingMessage(const std::string &closing)
{
    json j;
    j["type"] = "closing";
    j["text"] = closing;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Tests run from cheap to costly: size, then order, then parsing, then the members of the type.
// The state flags are set only once a message has passed whole, so a refused configure does not
// count as the tunnel's one configure.
TunnelChildChecker::Message TunnelChildChecker::check(std::string_view raw)
{
    if (raw.size() > kChildMessageMax)
        refuse("it is larger than " + std::to_string(kChildMessageMax) + " bytes.");
    if (m_closed)
        refuse("it came after the closing message.");
    // The parser checks UTF-8; the size bound keeps its work small.
    const json j = json::parse(raw.begin(), raw.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        refuse("it is not a JSON object.");
    const std::string type = text(j, "type", 16);
    Message m;
    if (type == "configure") {
        onlyMembers(j, {"type", "address", "netmask", "mtu", "routes", "gatewayAddress", "dns", "domain"});
        if (m_configured)
            refuse("the tunnel is configured already.");
        NetworkPlan &p = m.plan;
        p.address = text(j, "address", 15);
        const auto address = ipv4(p.address);
        // Both refused values read the same in either byte order, so no conversion is needed.
        if (!address || address->s_addr == 0 || address->s_addr == INADDR_BROADCAST)
            refuse("\"address\" is not a usable IPv4 address.");
        p.netmask = text(j, "netmask", 15);
        if (!p.netmask.empty()) {
            const auto mask = ipv4(p.netmask);
            const uint32_t bits = mask ? ntohl(mask->s_addr) : 1;
            if (!mask || (~bits & (~bits + 1)) != 0) // the ones come first, then only zeros
                refuse("\"netmask\" is not a netmask.");
        }
        const json &mtu = member(j, "mtu");
        // 0 is accepted and means the device's default. An unsigned value too large for int64_t
        // turns negative and fails the lower bound, and the range makes the later narrowing to int
        // lossless.
        if (!mtu.is_number_integer() || (mtu.get<int64_t>() != 0 && (mtu.get<int64_t>() < 576 || mtu.get<int64_t>() > 9000)))
            refuse("\"mtu\" is not between 576 and 9000.");
        p.mtu = int(mtu.get<int64_t>());
        try {
            p.routes = parseRoutes(text(j, "routes", kRoutesMax));
        } catch (const Failure &f) {
            refuse(std::string("\"routes\": ") + f.what());
        }
        // The profile's routes come first, as the tunnel step lists them: the tunnel process
        // may add the gateway's, never drop or change the user's.
        const auto &own = m_allowed.routes;
        // The size test must come first, because std::equal reads as many entries of p.routes as
        // the profile has. With two profile routes and three sent, the first two must match in
        // order and the third is free.
        if (p.routes.size() < own.size() ||
            !std::equal(own.begin(), own.end(), p.routes.begin(),
                        [](const Ipv4Route &a, const Ipv4Route &b) { return a.network == b.network && a.prefix == b.prefix; }))
            refuse("\"routes\" leave out the profile's routes.");
        p.gatewayAddress = text(j, "gatewayAddress", 64);
        if (!p.gatewayAddress.empty() && !sameAddress(p.gatewayAddress, m_allowed.address))
            refuse("\"gatewayAddress\" is not the address the login reached.");
        const json &dns = member(j, "dns");
        if (!dns.is_array() || dns.size() > 3)
            refuse("\"dns\" is not a list of at most three addresses.");
        for (const auto &d : dns) {
            unsigned char buf[16];
            // The type test comes first because get_ref throws the library's own exception, not
            // Failure, on a value that is no string.
            if (!d.is_string() || d.get_ref<const std::string &>().size() > 64 ||
                (inet_pton(AF_INET, d.get_ref<const std::string &>().c_str(), buf) != 1 &&
                 inet_pton(AF_INET6, d.get_ref<const std::string &>().c_str(), buf) != 1))
                refuse("\"dns\" holds something other than an address.");
            p.dnsServers.push_back(d.get<std::string>());
        }
        p.domain = text(j, "domain", 1024);
        if (!hostNameText(p.domain))
            refuse("\"domain\" holds characters that are not in host names.");
        m.kind = Message::Kind::Configure;
        m_configured = true;
    } else if (type == "status") {
        onlyMembers(j, {"type", "state", "transport", "cipher", "bytesSent", "bytesReceived", "packetsSent", "packetsReceived"});
        ChildStatus &s = m.status;
        s.state = text(j, "state", 16);
        if (s.state != "connected" && s.state != "reconnecting")
            refuse("\"state\" is neither connected nor reconnecting.");
        s.transport = text(j, "transport", 8);
        if (s.transport != "DTLS" && s.transport != "TLS" && !s.transport.empty())
            refuse("\"transport\" is neither DTLS nor TLS.");
        s.cipher = text(j, "cipher", 128);
        s.bytesSent = counter(j, "bytesSent");
        s.bytesReceived = counter(j, "bytesReceived");
        s.packetsSent = counter(j, "packetsSent");
        s.packetsReceived = counter(j, "packetsReceived");
        m.kind = Message::Kind::Status;
    } else if (type == "closing") {
        onlyMembers(j, {"type", "text"});
        m.closing = text(j, "text", kClosingMax);
        m.kind = Message::Kind::Closing;
        m_closed = true;
    } else {
        refuse("unknown type.");
    }
    return m;
}

// The text must not be empty, since receiveMessage() reads a length of zero as the other side's
// end. The kernel gives the receiver its own descriptor, so `fd` stays open here and remains the
// caller's to close.
bool sendMessage(int socket, std::string_view text, int fd)
{
    iovec iov{const_cast<char *>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    while ((n = sendmsg(socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == ssize_t(text.size());
}

std::optional<Received> receiveMessage(int socket, size_t max, int *fd)
{
    if (fd)
        *fd = -1;
    // The spare byte exposes an overlong message: with `max` 8192, a datagram of 8192 bytes fits,
    // while one of 8193 gives n > max.
    std::string buf(max + 1, '\0');
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // Descriptors arrive already marked close-on-exec, leaving no moment in which a program
    // started by another thread could inherit them.
    while ((n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // Errors other than an interruption also end up here, so the caller cannot tell them from a
    // closed peer.
    if (n <= 0)
        return std::nullopt; // SOCK_SEQPACKET: 0 is the other side's end
    Received r;
    bool foreign = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            // A descriptor is kept only when asked for, alone in its control message and the first
            // one. Any other is closed at once, since it is already open in this process and would
            // leak.
            if (fd && *fd < 0 && count == 1) {
                *fd = got;
            } else {
                ::close(got);
                foreign = true;
            }
        }
    }
    // A descriptor stored earlier is closed as well, so a rejected message never leaves the caller
    // owning one.
    if (foreign || size_t(n) > max) {
        if (fd && *fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
        r.oversized = true;
        return r;
    }
    buf.resize(size_t(n));
    r.text = std::move(buf);
    return r;
}

} // namespace tessaway::corlith

#include "tun.h"

#include "claim.h"
#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaway::corlith {

namespace {

// The routing protocol number on the routes a device adds outside itself (the gateway's host
// route, the IPv6 closing routes), so that those a killed process left behind can be told from
// everyone else's. Not among the numbers iproute2 names.
constexpr uint8_t kOwnRouteProtocol = 157;

// The alias every device the engine makes carries, so that one a killed process left behind
// (kept by another holder of its descriptor, or made persistent) can be told from others'.
constexpr char kDeviceAlias[] = "corlith tunnel";

// Devices open in this process: while one is, its routes are not leftovers.
std::atomic<int> g_openDevices{0};

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
};

struct NlRequest {
    nlmsghdr hdr;
    rtmsg rt;
    char attrs[256];
};

void addAttr(NlRequest &req, unsigned short type, const void *data, size_t len)
{
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(len);
    std::memcpy(RTA_DATA(rta), data, len);
    req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

int addrLen(int family)
{
    return family == AF_INET ? 4 : 16;
}

// The route the kernel answers a lookup with.
struct Found {
    int oif = 0;
    bool hasGateway = false;
    unsigned char gateway[16]{};
    int dstLen = 0;
    uint8_t type = 0;
    uint32_t source = 0; // the source address the kernel picks (network order)
};

// Sends one rtnetlink request and reads its answer up to the acknowledgement (or the end of a
// dump); `each` sees every other message and ends the exchange early by returning true.
// Returns 0 or -errno.
template<typename Each>
int exchange(const nlmsghdr &request, Each &&each)
{
    Fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0)
        return -errno;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (sendto(s.fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return -errno;
    std::vector<char> buffer(65536); // a dump's part is never cut short in it
    for (;;) {
        ssize_t n;
        while ((n = recv(s.fd, buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
        }
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EIO;
        int remaining = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == NLMSG_ERROR)
                return reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            if (h->nlmsg_type == NLMSG_DONE || each(h))
                return 0;
        }
    }
}

// Sends one rtnetlink request; returns 0 or -errno. For RTM_GETROUTE fills `found`.
int netlink(NlRequest &req, Found *found = nullptr)
{
    return exchange(req.hdr, [found](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return false;
        auto *rt = reinterpret_cast<rtmsg *>(NLMSG_DATA(h));
        if (found) {
            found->dstLen = rt->rtm_dst_len;
            found->type = rt->rtm_type;
        }
        int len = int(RTM_PAYLOAD(h));
        for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_GATEWAY && found) {
                std::memcpy(found->gateway, RTA_DATA(a), size_t(addrLen(rt->rtm_family)));
                found->hasGateway = true;
            }
            if (a->rta_type == RTA_OIF && found)
                std::memcpy(&found->oif, RTA_DATA(a), 4);
            if (a->rta_type == RTA_PREFSRC && found && rt->rtm_family == AF_INET)
                std::memcpy(&found->source, RTA_DATA(a), 4);
        }
        return true;
    });
}

// The kernel's route to `addr`; with `fibMatch`, the table entry that matched (its prefix
// length) rather than the resolved route.
int lookup(int family, const unsigned char *addr, bool fibMatch, Found &found)
{
    NlRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.rt.rtm_family = uint8_t(family);
    req.rt.rtm_dst_len = uint8_t(addrLen(family) * 8);
    req.rt.rtm_flags = fibMatch ? RTM_F_FIB_MATCH : 0;
    addAttr(req, RTA_DST, addr, size_t(addrLen(family)));
    return netlink(req, &found);
}

// Adds (RTM_NEWROUTE) or deletes (RTM_DELROUTE) a route in the main table. A new route goes in
// front of any equal route (same network, same metric) already there, so that it is the one in
// force; the one it hides is untouched and in force again once this one is gone. Routes outside
// the device carry kOwnRouteProtocol; those through it go with the device.
int changeRoute(int cmd, const TunDevice::OwnRoute &r, uint8_t protocol = kOwnRouteProtocol)
{
    NlRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = uint16_t(cmd);
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (cmd == RTM_NEWROUTE ? NLM_F_CREATE : 0);
    req.rt.rtm_family = uint8_t(r.family);
    req.rt.rtm_dst_len = uint8_t(r.prefix);
    req.rt.rtm_table = RT_TABLE_MAIN;
    req.rt.rtm_protocol = protocol; // a deletion takes only a route with this mark
    req.rt.rtm_scope = r.hasGateway || r.type != RTN_UNICAST ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    req.rt.rtm_type = r.type;
    addAttr(req, RTA_DST, r.dst, size_t(addrLen(r.family)));
    if (r.hasGateway)
        addAttr(req, RTA_GATEWAY, r.gateway, size_t(addrLen(r.family)));
    if (r.oif)
        addAttr(req, RTA_OIF, &r.oif, 4);
    if (r.priority)
        addAttr(req, RTA_PRIORITY, &r.priority, 4);
    return netlink(req);
}

TunDevice::OwnRoute ipv4Route(uint32_t netHostOrder, int prefix, int oif)
{
    TunDevice::OwnRoute r;
    r.family = AF_INET;
    const uint32_t dst = htonl(netHostOrder);
    std::memcpy(r.dst, &dst, 4);
    r.prefix = prefix;
    r.oif = oif;
    r.type = RTN_UNICAST;
    return r;
}

bool covers(const Ipv4Route &r, uint32_t addrHostOrder)
{
    const uint32_t mask = r.prefix == 0 ? 0 : ~uint32_t(0) << (32 - r.prefix);
    return (addrHostOrder & mask) == (r.network & mask);
}

void ifreqIoctl(unsigned long op, ifreq &ifr, const char *what)
{
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0 || ioctl(s.fd, op, &ifr) < 0)
        throw Failure(std::string("The tunnel device could not be configured (") + what + ": " + std::strerror(errno) + ").");
}

void setIpv4(ifreq &ifr, const std::string &text, const char *what)
{
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &sin->sin_addr) != 1)
        throw Failure(std::string("The gateway sent an invalid ") + what + " \"" + text + "\".");
}

struct NlLinkRequest {
    nlmsghdr hdr;
    ifinfomsg ifi;
};

// Sends one rtnetlink link request for the device with index `index`; returns 0 or -errno.
int linkRequest(uint16_t type, int index)
{
    NlLinkRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = type;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.ifi.ifi_family = AF_UNSPEC;
    req.ifi.ifi_index = index;
    return exchange(req.hdr, [](nlmsghdr *) { return false; });
}

// Deletes the link with index `index`; 0 or -errno (-ENODEV: there is none).
int deleteLink(int index)
{
    return index > 0 ? linkRequest(RTM_DELLINK, index) : -ENODEV;
}

// Gives the link with index `index` the engine's alias; 0 or -errno.
int tagLink(int index)
{
    struct {
        nlmsghdr hdr;
        ifinfomsg ifi;
        char attrs[64];
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_NEWLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.ifi.ifi_family = AF_UNSPEC;
    req.ifi.ifi_index = index;
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
    rta->rta_type = IFLA_IFALIAS;
    rta->rta_len = RTA_LENGTH(sizeof kDeviceAlias);
    std::memcpy(RTA_DATA(rta), kDeviceAlias, sizeof kDeviceAlias);
    req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    Fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0)
        return -errno;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (sendto(s.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return -errno;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s.fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return -errno;
    const auto *h = reinterpret_cast<nlmsghdr *>(buf);
    return NLMSG_OK(h, int(n)) && h->nlmsg_type == NLMSG_ERROR ? reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h))->error : -EIO;
}

// The tun links that carry the engine's alias (name and index).
std::vector<std::pair<std::string, int>> taggedLinks()
{
    std::vector<std::pair<std::string, int>> found;
    NlLinkRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.ifi.ifi_family = AF_UNSPEC;
    exchange(req.hdr, [&found](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return false;
        const auto *ifi = reinterpret_cast<const ifinfomsg *>(NLMSG_DATA(h));
        std::string name, alias, kind;
        int len = int(IFLA_PAYLOAD(h));
        for (auto *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            const auto text = [a] {
                const char *d = static_cast<const char *>(RTA_DATA(a));
                return std::string(d, strnlen(d, RTA_PAYLOAD(a)));
            };
            if (a->rta_type == IFLA_IFNAME)
                name = text();
            else if (a->rta_type == IFLA_IFALIAS)
                alias = text();
            else if (a->rta_type == IFLA_LINKINFO) {
                int infoLen = int(RTA_PAYLOAD(a));
                for (auto *i = static_cast<rtattr *>(RTA_DATA(a)); RTA_OK(i, infoLen); i = RTA_NEXT(i, infoLen))
                    if (i->rta_type == IFLA_INFO_KIND) {
                        const char *d = static_cast<const char *>(RTA_DATA(i));
                        kind = std::string(d, strnlen(d, RTA_PAYLOAD(i)));
                    }
            }
        }
        if (alias == kDeviceAlias && kind == "tun")
            found.emplace_back(name, ifi->ifi_index);
        return false;
    });
    return found;
}

// The number of routes, in any table and either family, that go out through `index`; -1 when
// the table cannot be read.
int routesThrough(int index)
{
    int count = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        NlRequest req{};
        req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        req.hdr.nlmsg_type = RTM_GETROUTE;
        req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.rt.rtm_family = uint8_t(family);
        const int rc = exchange(req.hdr, [&count, index](nlmsghdr *h) {
            if (h->nlmsg_type != RTM_NEWROUTE)
                return false;
            const auto *rt = reinterpret_cast<const rtmsg *>(NLMSG_DATA(h));
            int len = int(RTM_PAYLOAD(h));
            for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                int oif = 0;
                if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4)
                    std::memcpy(&oif, RTA_DATA(a), 4);
                if (oif == index)
                    ++count;
            }
            return false;
        });
        if (rc == -EAFNOSUPPORT && family == AF_INET6)
            continue; // no IPv6 on this system
        if (rc != 0)
            return -1;
    }
    return count;
}

// What is left of the link with index `index` once it was deleted: "" when the link and every
// route through it are gone.
std::string linkLeft(int index)
{
    if (index <= 0)
        return "its index is not known";
    const int link = linkRequest(RTM_GETLINK, index);
    if (link != -ENODEV)
        return link == 0 ? "the link is still there" : std::string("the link cannot be looked up: ") + std::strerror(-link);
    const int routes = routesThrough(index);
    if (routes < 0)
        return "the routing table cannot be read";
    if (routes > 0)
        return std::to_string(routes) + " route(s) still go through it";
    return {};
}

} // namespace

std::string TunDevice::Path::text() const
{
    char name[IF_NAMESIZE] = "?";
    if_indextoname(unsigned(oif), name);
    char gw[INET_ADDRSTRLEN] = "";
    if (via)
        inet_ntop(AF_INET, &via, gw, sizeof gw);
    char src[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source, src, sizeof src);
    return (via ? std::string("via ") + gw + " " : std::string()) + "dev " + name + " src " + src;
}

std::optional<TunDevice::Path> TunDevice::outsidePath(const std::string &gateway, int skipIndex)
{
    in_addr gw{};
    if (inet_pton(AF_INET, gateway.c_str(), &gw) != 1)
        return std::nullopt;
    Fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0)
        return std::nullopt;
    NlRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.rt.rtm_family = AF_INET;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (sendto(s.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return std::nullopt;
    std::optional<Path> best;
    int bestPrefix = -1;
    uint32_t bestMetric = 0;
    char buf[16384];
    // The address the gateway sees: the kernel's choice for the way it takes now (the gateway's
    // host route, where there is one, goes the same way).
    const auto withSource = [&gateway](std::optional<Path> p) {
        Found f;
        in_addr gw{};
        inet_pton(AF_INET, gateway.c_str(), &gw);
        if (p && lookup(AF_INET, reinterpret_cast<const unsigned char *>(&gw.s_addr), false, f) == 0)
            p->source = f.source;
        return p;
    };
    for (;;) {
        ssize_t n;
        while ((n = recv(s.fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0)
            return withSource(best);
        int remaining = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return withSource(best);
            if (h->nlmsg_type != RTM_NEWROUTE)
                continue;
            const auto *rt = reinterpret_cast<const rtmsg *>(NLMSG_DATA(h));
            if (rt->rtm_type != RTN_UNICAST || rt->rtm_protocol == kOwnRouteProtocol || (rt->rtm_flags & RTNH_F_LINKDOWN))
                continue;
            uint32_t table = rt->rtm_table, dst = 0, metric = 0;
            Path p;
            int len = int(RTM_PAYLOAD(h));
            for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == RTA_TABLE)
                    std::memcpy(&table, RTA_DATA(a), 4);
                else if (a->rta_type == RTA_DST)
                    std::memcpy(&dst, RTA_DATA(a), 4);
                else if (a->rta_type == RTA_OIF)
                    std::memcpy(&p.oif, RTA_DATA(a), 4);
                else if (a->rta_type == RTA_GATEWAY)
                    std::memcpy(&p.via, RTA_DATA(a), 4);
                else if (a->rta_type == RTA_PRIORITY)
                    std::memcpy(&metric, RTA_DATA(a), 4);
            }
            const int prefix = rt->rtm_dst_len;
            if (table != RT_TABLE_MAIN || p.oif <= 0 || p.oif == skipIndex ||
                !covers(Ipv4Route{ntohl(dst), prefix}, ntohl(gw.s_addr)))
                continue;
            if (prefix > bestPrefix || (prefix == bestPrefix && metric < bestMetric)) {
                best = p;
                bestPrefix = prefix;
                bestMetric = metric;
            }
        }
    }
}

bool TunDevice::followGateway(const std::string &gateway, const Path &path)
{
    in_addr gw{};
    if (inet_pton(AF_INET, gateway.c_str(), &gw) != 1)
        return false;
    for (auto &r : m_own) {
        if (r.family != AF_INET || r.prefix != 32 || r.type != RTN_UNICAST || std::memcmp(r.dst, &gw, 4) != 0)
            continue;
        OwnRoute moved = r;
        moved.oif = path.oif;
        moved.hasGateway = path.via != 0;
        std::memset(moved.gateway, 0, sizeof moved.gateway);
        std::memcpy(moved.gateway, &path.via, 4);
        const bool same = moved.oif == r.oif && moved.hasGateway == r.hasGateway &&
                          std::memcmp(moved.gateway, r.gateway, sizeof r.gateway) == 0;
        if (same) {
            // Still there, unless the system took it away with its link: then it goes back.
            const int add = changeRoute(RTM_NEWROUTE, r);
            if (add == 0)
                logf(LogLevel::Info, "Host route to the gateway %s put back (%s)", gateway.c_str(), path.text().c_str());
            return add == 0;
        }
        changeRoute(RTM_DELROUTE, r); // gone already when its link went
        const int add = changeRoute(RTM_NEWROUTE, moved);
        if (add < 0 && add != -EEXIST) {
            logf(LogLevel::Warn, "The host route to the gateway %s could not be moved (%s)", gateway.c_str(), std::strerror(-add));
            return false;
        }
        r = moved;
        logf(LogLevel::Info, "Host route to the gateway %s moved to the new path (%s)", gateway.c_str(), path.text().c_str());
        return true;
    }
    return false;
}

void TunDevice::takeBackLeftovers()
{
    TunnelClaim probe; // held while the leftovers go, so that no tunnel starts meanwhile
    if (g_openDevices > 0 || !ownerGone(probe))
        return;
    // A device whose process was killed goes with that process's descriptor, unless another
    // holder keeps it (the tunnel process's, passed on) or it was made persistent.
    for (const auto &[name, index] : taggedLinks()) {
        const int rc = deleteLink(index);
        logf(rc == 0 ? LogLevel::Info : LogLevel::Warn, "Took back the tunnel device %s left by a tunnel that did not end%s",
             name.c_str(), rc == 0 ? "" : (std::string(" (failed: ") + std::strerror(-rc) + ")").c_str());
    }
    for (const int family : {AF_INET, AF_INET6}) {
        Fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (s.fd < 0)
            return;
        NlRequest req{};
        req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        req.hdr.nlmsg_type = RTM_GETROUTE;
        req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.rt.rtm_family = uint8_t(family);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        if (sendto(s.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            return;
        // Ours as the kernel lists them; each is then sent back as a deletion.
        std::vector<std::vector<char>> left;
        std::vector<char> buffer(65536);
        char *buf = buffer.data();
        for (bool done = false; !done;) {
            ssize_t n;
            while ((n = recv(s.fd, buf, buffer.size(), 0)) < 0 && errno == EINTR) {
            }
            if (n <= 0)
                return;
            int remaining = int(n);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto *rt = reinterpret_cast<const rtmsg *>(NLMSG_DATA(h));
                if (h->nlmsg_type == RTM_NEWROUTE && rt->rtm_protocol == kOwnRouteProtocol && rt->rtm_table == RT_TABLE_MAIN)
                    left.emplace_back(reinterpret_cast<char *>(h), reinterpret_cast<char *>(h) + h->nlmsg_len);
            }
        }
        for (auto &m : left) {
            auto *h = reinterpret_cast<nlmsghdr *>(m.data());
            const auto *rt = reinterpret_cast<const rtmsg *>(NLMSG_DATA(h));
            NlRequest del{};
            del.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
            del.hdr.nlmsg_type = RTM_DELROUTE;
            del.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
            del.rt = *rt;
            int len = int(RTM_PAYLOAD(h));
            for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len))
                if (a->rta_type == RTA_DST || a->rta_type == RTA_GATEWAY || a->rta_type == RTA_OIF || a->rta_type == RTA_PRIORITY)
                    addAttr(del, a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
            const int rc = netlink(del);
            logf(rc == 0 ? LogLevel::Info : LogLevel::Warn, "Took back a %s route left by a tunnel that did not end%s",
                 family == AF_INET ? "IPv4" : "IPv6", rc == 0 ? "" : (std::string(" (failed: ") + std::strerror(-rc) + ")").c_str());
        }
    }
}

TunDevice::~TunDevice()
{
    close();
}

void TunDevice::open()
{
    m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (m_fd < 0)
        throw Failure(std::string("The tunnel device is unavailable: /dev/net/tun cannot be opened (") +
                      std::strerror(errno) + ").");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tun%d", IFNAMSIZ - 1);
    if (ioctl(m_fd, TUNSETIFF, &ifr) < 0) {
        const int err = errno;
        ::close(m_fd);
        m_fd = -1;
        throw Failure(std::string("The tunnel device is unavailable: it cannot be created (") + std::strerror(err) +
                      (err == EPERM ? "; the engine needs the CAP_NET_ADMIN capability" : "") + ").");
    }
    ++g_openDevices;
    m_name = ifr.ifr_name;
    m_index = int(if_nametoindex(m_name.c_str()));
    if (const int rc = tagLink(m_index); rc < 0)
        logf(LogLevel::Warn, "Tunnel device %s: no alias (%s); if it is left behind, nothing takes it back", m_name.c_str(),
             std::strerror(-rc));
    logf(LogLevel::Info, "Created tunnel device %s", m_name.c_str());
}

void TunDevice::configure(const std::string &address, const std::string &netmask, int mtu)
{
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
    setIpv4(ifr, address, "tunnel address");
    ifreqIoctl(SIOCSIFADDR, ifr, "address");
    if (!netmask.empty()) {
        ifreq m{};
        std::strncpy(m.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
        setIpv4(m, netmask, "netmask");
        ifreqIoctl(SIOCSIFNETMASK, m, "netmask");
    }
    if (mtu > 0) {
        ifreq m{};
        std::strncpy(m.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
        m.ifr_mtu = mtu;
        ifreqIoctl(SIOCSIFMTU, m, "MTU");
    }
    ifreq f{};
    std::strncpy(f.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
    ifreqIoctl(SIOCGIFFLAGS, f, "flags");
    f.ifr_flags |= IFF_UP | IFF_RUNNING;
    ifreqIoctl(SIOCSIFFLAGS, f, "up");
    logf(LogLevel::Info, "Configured %s: %s/%s, MTU %d", m_name.c_str(), address.c_str(), netmask.c_str(), mtu);
}

// Keeps the gateway on the path it has now with a host route, so that the tunnel's own packets
// never enter the tunnel. Added before any tunnel route, while the present path is still the
// kernel's answer.
void TunDevice::keepGatewayPath(const std::string &gateway)
{
    OwnRoute r;
    r.family = gateway.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(r.family, gateway.c_str(), r.dst) != 1)
        throw Failure("The tunnel cannot be set up: the gateway's address \"" + gateway + "\" is not known.");
    r.prefix = addrLen(r.family) * 8;
    Found path;
    const int rc = lookup(r.family, r.dst, false, path);
    if (rc == 0 && path.type == RTN_LOCAL)
        return; // the gateway is on this machine: the local table comes first anyway
    if (rc < 0 || path.oif <= 0 || path.oif == m_index)
        throw Failure("The tunnel cannot be set up: no path to the gateway " + gateway + " outside the tunnel" +
                      (rc < 0 ? std::string(" (") + std::strerror(-rc) + ")." : "."));
    r.hasGateway = path.hasGateway;
    std::memcpy(r.gateway, path.gateway, sizeof r.gateway);
    r.oif = path.oif;
    r.type = RTN_UNICAST;
    const int add = changeRoute(RTM_NEWROUTE, r);
    if (add == -EEXIST) // this very host route is there already (same path): it stays
        return;
    if (add < 0)
        throw Failure("The tunnel cannot be set up: the host route that keeps the gateway " + gateway +
                      " outside the tunnel could not be added (" + std::strerror(-add) + ").");
    m_own.push_back(r);
    logf(LogLevel::Info, "Host route to the gateway %s kept outside the tunnel", gateway.c_str());
}

void TunDevice::addRoutes(const std::vector<Ipv4Route> &routes, const std::string &gateway)
{
    const std::vector<Ipv4Route> tunnelled = routes.empty() ? std::vector<Ipv4Route>{{0x00000000u, 1}, {0x80000000u, 1}} : routes;
    const bool full = std::any_of(tunnelled.begin(), tunnelled.end(), [](const Ipv4Route &r) { return r.prefix == 0; }) ||
                      routes.empty();
    m_full = full;

    // The gateway stays on its present path whenever a tunnelled route covers it (an IPv6
    // gateway: whenever IPv6 is closed below).
    in_addr gw4{};
    const bool gatewayV4 = inet_pton(AF_INET, gateway.c_str(), &gw4) == 1;
    if (gatewayV4 ? std::any_of(tunnelled.begin(), tunnelled.end(), [&](const Ipv4Route &r) { return covers(r, ntohl(gw4.s_addr)); })
                  : full && !gateway.empty())
        keepGatewayPath(gateway);

    for (const auto &r : tunnelled) {
        const int rc = changeRoute(RTM_NEWROUTE, ipv4Route(r.network, r.prefix, m_index), RTPROT_STATIC);
        if (rc < 0 && rc != -EEXIST) // EEXIST: this very route, through this device, is there
            throw Failure("The route " + r.text() + " could not be added (" + std::strerror(-rc) + ").");
        // In force: the middle of the network goes through the device, or the entry that takes
        // it is more specific than the route (a narrower route of the system's own, or the
        // gateway's host route).
        const uint32_t probe = r.prefix >= 32 ? r.network : r.network | (uint32_t(1) << (31 - r.prefix));
        const uint32_t probeNet = htonl(probe);
        Found f;
        const int lk = lookup(AF_INET, reinterpret_cast<const unsigned char *>(&probeNet), true, f);
        if (lk < 0 || (f.oif != m_index && f.dstLen <= r.prefix && !(gatewayV4 && probeNet == gw4.s_addr)))
            throw Failure("The route " + r.text() + " cannot be put through the tunnel: the system keeps it on another path.");
        logf(LogLevel::Info, "Route %s via %s", r.text().c_str(), m_name.c_str());
    }

    // The tunnel carries no IPv6: under a full tunnel, IPv6 must not go around it.
    if (full) {
        bool closed = true;
        for (const unsigned char first : {0x00, 0x80}) {
            OwnRoute r;
            r.family = AF_INET6;
            r.dst[0] = first;
            r.prefix = 1;
            r.type = RTN_UNREACHABLE;
            r.priority = 1;
            const int rc = changeRoute(RTM_NEWROUTE, r);
            if (rc == -EAFNOSUPPORT) {
                logf(LogLevel::Info, "IPv6 is not available on this system");
                closed = false;
                break;
            }
            // EEXIST: this very route is there already, left by a connection whose process
            // was ended before it could take it back. It is taken over, and goes at the end.
            if (rc < 0 && rc != -EEXIST)
                throw Failure(std::string("IPv6 cannot be closed around the full tunnel (") + std::strerror(-rc) + ").");
            m_own.push_back(r);
        }
        if (closed)
            logf(LogLevel::Info, "IPv6 closed while the tunnel takes all traffic (unreachable ::/1 and 8000::/1)");
    }
}

std::string TunDevice::close()
{
    while (!m_own.empty()) {
        changeRoute(RTM_DELROUTE, m_own.back());
        m_own.pop_back();
    }
    if (m_fd < 0)
        return {};
    // Whoever else holds the device (the tunnel process it was handed to, or one that process
    // passed it on to) may have made it persistent or given it another owner: closing this
    // descriptor would then leave it, with its routes, to them. It is ended here instead: no
    // longer persistent, and the link deleted by its index (ours for as long as this descriptor
    // is attached to it, which nobody else can undo), which detaches every other descriptor.
    if (ioctl(m_fd, TUNSETPERSIST, 0) < 0)
        logf(LogLevel::Warn, "Tunnel device %s: persistence cannot be turned off (%s)", m_name.c_str(), std::strerror(errno));
    const int deleted = deleteLink(m_index);
    if (deleted < 0 && deleted != -ENODEV)
        logf(LogLevel::Warn, "Tunnel device %s cannot be deleted (%s)", m_name.c_str(), std::strerror(-deleted));
    ::close(m_fd);
    m_fd = -1;
    --g_openDevices;
    const std::string left = linkLeft(m_index);
    if (!left.empty()) {
        logf(LogLevel::Error, "Tunnel device %s was not ended: %s", m_name.c_str(), left.c_str());
        return "The tunnel's device " + m_name + " is still on this system after the tunnel ended (" + left + ").";
    }
    logf(LogLevel::Info, "Closed tunnel device %s", m_name.c_str());
    return {};
}

} // namespace tessaway::corlith

#include "tun.h"

#include "log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaway::corlith {

namespace {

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

// Sends one rtnetlink request; returns 0 or -errno. For RTM_GETROUTE fills gw/oif.
int netlink(NlRequest &req, uint32_t *gw = nullptr, int *oif = nullptr)
{
    Fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0)
        return -errno;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (sendto(s.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return -errno;
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n < 0)
            return errno == EINTR ? netlink(req, gw, oif) : -errno;
        int remaining = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == NLMSG_ERROR)
                return reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            if (h->nlmsg_type == RTM_NEWROUTE) {
                auto *rt = reinterpret_cast<rtmsg *>(NLMSG_DATA(h));
                int len = int(RTM_PAYLOAD(h));
                for (auto *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                    if (a->rta_type == RTA_GATEWAY && gw)
                        std::memcpy(gw, RTA_DATA(a), 4);
                    if (a->rta_type == RTA_OIF && oif)
                        std::memcpy(oif, RTA_DATA(a), 4);
                }
                return 0;
            }
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
        }
    }
}

int changeRoute(int type, uint32_t dstNet, int prefix, uint32_t gwNet, int oif)
{
    NlRequest req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = uint16_t(type);
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = uint8_t(prefix);
    req.rt.rtm_table = RT_TABLE_MAIN;
    req.rt.rtm_protocol = RTPROT_STATIC;
    req.rt.rtm_scope = gwNet ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    req.rt.rtm_type = RTN_UNICAST;
    addAttr(req, RTA_DST, &dstNet, 4);
    if (gwNet)
        addAttr(req, RTA_GATEWAY, &gwNet, 4);
    addAttr(req, RTA_OIF, &oif, 4);
    return netlink(req);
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

} // namespace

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
    m_name = ifr.ifr_name;
    m_index = int(if_nametoindex(m_name.c_str()));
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

void TunDevice::addRoutes(const std::vector<Ipv4Route> &routes, const std::string &gateway)
{
    auto add = [this](uint32_t net, int prefix) {
        const uint32_t dst = htonl(net);
        const int rc = changeRoute(RTM_NEWROUTE, dst, prefix, 0, m_index);
        Ipv4Route r{net, prefix};
        if (rc < 0 && rc != -EEXIST)
            throw Failure("The route " + r.text() + " could not be added (" + std::strerror(-rc) + ").");
        logf(LogLevel::Info, "Route %s via %s", r.text().c_str(), m_name.c_str());
    };
    if (!routes.empty()) {
        for (const auto &r : routes)
            add(r.network, r.prefix);
        return;
    }
    // Full tunnel: keep the gateway itself on its present path first.
    in_addr gw{};
    if (inet_pton(AF_INET, gateway.c_str(), &gw) == 1) {
        NlRequest req{};
        req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        req.hdr.nlmsg_type = RTM_GETROUTE;
        req.hdr.nlmsg_flags = NLM_F_REQUEST;
        req.rt.rtm_family = AF_INET;
        req.rt.rtm_dst_len = 32;
        addAttr(req, RTA_DST, &gw.s_addr, 4);
        uint32_t via = 0;
        int oif = 0;
        if (netlink(req, &via, &oif) == 0 && oif > 0 && oif != m_index) {
            const int rc = changeRoute(RTM_NEWROUTE, gw.s_addr, 32, via, oif);
            if (rc == 0) {
                m_hostRoute = true;
                m_hostRouteDst = gw.s_addr;
                m_hostRouteGw = via;
                m_hostRouteOif = oif;
                logf(LogLevel::Info, "Host route to the gateway %s kept outside the tunnel", gateway.c_str());
            } else if (rc != -EEXIST) {
                logf(LogLevel::Warn, "Cannot add a host route to the gateway: %s", std::strerror(-rc));
            }
        }
    }
    add(0x00000000u, 1);
    add(0x80000000u, 1);
}

void TunDevice::close()
{
    if (m_hostRoute) {
        changeRoute(RTM_DELROUTE, m_hostRouteDst, 32, m_hostRouteGw, m_hostRouteOif);
        m_hostRoute = false;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        logf(LogLevel::Info, "Closed tunnel device %s", m_name.c_str());
    }
}

} // namespace tessaway::corlith

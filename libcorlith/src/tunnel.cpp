// The tunnel step: the cookie opens the tunnel, the network is set up, the main loop runs until
// the connection ends; and the logoff of a cookie whose tunnel never ran.
#include "session.h"

#include "dns.h"
#include "log.h"
#include "sessiontext.h"
#include "tun.h"
#include "tunnelnetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <openconnect.h>
#include <unistd.h>

namespace tessaway::corlith {

namespace {

// "10.1.0.0/255.255.0.0" or "10.1.0.0/16" as sent by gateways.
std::optional<Ipv4Route> splitRoute(const char *text)
{
    std::string s = text;
    const auto slash = s.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string mask = s.substr(slash + 1);
    in_addr m{};
    if (mask.find('.') != std::string::npos) {
        if (inet_pton(AF_INET, mask.c_str(), &m) != 1)
            return std::nullopt;
        const int prefix = __builtin_popcount(ntohl(m.s_addr));
        s = s.substr(0, slash) + "/" + std::to_string(prefix);
    }
    try {
        auto r = parseRoutes(s);
        if (r.size() == 1)
            return r.front();
    } catch (const Failure &) {
    }
    return std::nullopt;
}

} // namespace

// The tunnel trusts exactly the certificate the login verified (nothing by default, so that
// libopenconnect asks validatePeerCert about every certificate), reaches exactly the address
// the login reached (no name is looked up) and logs in with the cookie alone.
void Session::configureTunnel(openconnect_info *vpn)
{
    configureCommon(vpn, m_tunnel.url);
    openconnect_set_system_trust(vpn, 0);
    openconnect_override_getaddrinfo(vpn, &Session::onResolve);
    if (openconnect_set_cookie(vpn, m_tunnel.cookie.c_str()) != 0)
        throw Failure("The engine is out of memory.");
}

int Session::onResolve(void *self, const char *, const char *service, const addrinfo *hints, addrinfo **res)
{
    auto *s = static_cast<Session *>(self);
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    numeric.ai_flags &= ~AI_CANONNAME;
    return getaddrinfo(s->m_tunnel.address.c_str(), service, &numeric, res);
}

// The tunnel, from m_tunnel alone: the cookie opens it at the gateway, whose certificate must be
// the one the login verified.
std::string Session::tunnelStep()
{
    m_tunnelMode = true;
    openVpn();
    configureTunnel(m_vpn);
    if (cancelled()) {
        closeVpn();
        logOffCookie();
        return "";
    }
    if (openconnect_make_cstp_connection(m_vpn) != 0) {
        closeVpn();
        if (cancelled()) {
            logOffCookie();
            return "";
        }
        return failureOr("The gateway " + m_tunnel.gateway + " accepted the login but refused the tunnel" +
                         (m_lastError.empty() ? "." : " (" + m_lastError + ")."));
    }
    if (!m_tunnel.noDtls && openconnect_setup_dtls(m_vpn, 60) != 0)
        logf(LogLevel::Warn, "DTLS is unavailable; the tunnel runs over TLS only");
    else if (m_tunnel.noDtls)
        openconnect_disable_dtls(m_vpn);

    const oc_ip_info *ip = nullptr;
    openconnect_get_ip_info(m_vpn, &ip, nullptr, nullptr);
    if (!ip || !ip->addr) {
        // Close the session at the gateway before giving up.
        cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
        return "The gateway gave this client no IPv4 address.";
    }

    std::vector<Ipv4Route> routes = m_tunnel.routes;
    for (auto *s = ip->split_includes; s; s = s->next)
        if (auto r = splitRoute(s->route))
            routes.push_back(*r);
    std::string routeText;
    for (const auto &r : routes)
        routeText += (routeText.empty() ? "" : ", ") + r.text();
    const std::string gatewayAddress = ip->gateway_addr ? ip->gateway_addr : "";

    std::string busy;
    if (!takeRoutes(busy)) {
        if (!busy.empty())
            cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN); // the cancel pending logs off
        return busy;
    }
    NetworkPlan plan;
    plan.address = ip->addr;
    plan.netmask = ip->netmask ? ip->netmask : "";
    plan.mtu = ip->mtu;
    plan.routes = routes;
    plan.gatewayAddress = gatewayAddress;
    for (const char *d : ip->dns)
        if (d)
            plan.dnsServers.emplace_back(d);
    plan.domain = ip->domain ? ip->domain : "";
    if (!m_network)
        m_network = std::make_unique<LocalNetwork>();
    NetworkSetup setup;
    try {
        setup = m_network->configure(plan);
    } catch (const Failure &) {
        cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
        throw;
    }
    const std::string &dns = setup.dns;

    if (openconnect_setup_tun_fd(m_vpn, setup.fd) != 0) {
        cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
        return "The tunnel device is unavailable: libopenconnect refused it.";
    }

    {
        std::lock_guard lock(m_board->mutex);
        m_board->gatewayAddress = gatewayAddress;
        m_board->device = setup.device;
        m_board->tunnelAddress = std::string(ip->addr) + (ip->netmask ? std::string("/") + ip->netmask : "");
        m_board->connectedSince = nowIso();
        m_board->routes = routes.empty() ? "all traffic" : routeText;
        m_board->dns = dns;
    }
    enterState("connected");
    refreshTransport();
    logf(LogLevel::Info, "Connected to %s as %s on %s", m_tunnel.gateway.c_str(), ip->addr, setup.device.c_str());
    if (m_onConnected)
        m_onConnected();
    return keepTunnel();
}

LocalNetwork::LocalNetwork() = default;

LocalNetwork::~LocalNetwork()
{
    close();
}

void LocalNetwork::close()
{
    m_dns.reset(); // the system's DNS as it was
    m_pathAtSetup.reset();
    if (m_tun) {
        std::string left = m_tun->close();
        if (!left.empty())
            m_left = std::move(left);
    }
}

void LocalNetwork::followGateway()
{
    if (!m_tun)
        return;
    if (const auto path = TunDevice::outsidePath(m_gateway, m_tun->index()))
        m_tun->followGateway(m_gateway, *path);
}

// The device, its routes and the DNS, set up by this process.
NetworkSetup LocalNetwork::configure(const NetworkPlan &plan)
{
    const auto &routes = plan.routes;
    const auto &gatewayAddress = plan.gatewayAddress;
    m_gateway = gatewayAddress;
    m_tun = std::make_unique<TunDevice>();
    m_tun->open();
    m_tun->configure(plan.address, plan.netmask, plan.mtu);
    m_tun->addRoutes(routes, gatewayAddress);
    if (!gatewayAddress.empty())
        m_pathAtSetup = TunDevice::outsidePath(gatewayAddress, m_tun->index());

    std::string dns;
    const std::vector<std::string> &servers = plan.dnsServers;
    if (servers.empty()) {
        dns = "none offered";
    } else {
        // Left alone, lookups would go to the local network's servers, outside the tunnel.
        m_dns = std::make_unique<SystemDns>();
        dns = m_dns->apply(m_tun->name(), servers, splitDomains(plan.domain), m_tun->isFull());
    }
    return NetworkSetup{m_tun->fd(), m_tun->name(), dns};
}

// The login went through but the connection was cancelled before its tunnel ran: the gateway
// still holds a session for the cookie. Open the tunnel with the cookie and cancel it at once,
// which logs the session off, so that a quick disconnect leaves nothing behind. Called with the
// session's own libopenconnect closed.
void Session::logOffCookie()
{
    if (m_tunnel.cookie.empty())
        return;
    logf(LogLevel::Debug, "Logging off the session the cancelled login left at the gateway");
    m_tunnelMode = true;
    m_vpn = newVpn(); // validatePeerCert reads the certificate from m_vpn
    const int fd = m_vpn ? openconnect_setup_cmd_pipe(m_vpn) : -1;
    bool ok = fd >= 0;
    if (ok) {
        try {
            configureTunnel(m_vpn);
        } catch (const Failure &) {
            ok = false;
        }
    }
    if (ok && openconnect_make_cstp_connection(m_vpn) == 0) {
        const char cmd = OC_CMD_CANCEL;
        (void)!write(fd, &cmd, 1);
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
    } else {
        logf(LogLevel::Warn, "The session left at the gateway could not be logged off");
    }
    if (m_vpn) {
        openconnect_clear_cookie(m_vpn);
        openconnect_vpninfo_free(m_vpn);
    }
    m_vpn = nullptr;
}

// Waits until no other connection holds the system's routes (one being ended takes them back
// as it closes its device) and takes them with the tunnel claim; false when this connection is
// cancelled meanwhile, or (with `busy` set) when another process's tunnel keeps the claim.
bool Session::takeRoutes(std::string &busy)
{
    if (!m_ownNetwork) {
        // The system service owns this tunnel's network (and its claim); nothing to take here.
        return true;
    }
    if (!takeSystemRoutes([this] { return cancelled(); }, busy))
        return false;
    m_ownsRoutes = true;
    return true;
}

void Session::releaseRoutes()
{
    if (!m_ownsRoutes)
        return;
    m_ownsRoutes = false;
    releaseSystemRoutes();
}

void Session::onReconnected(void *self)
{
    auto *s = static_cast<Session *>(self);
    s->enterState("connected");
    s->refreshTransport();
    logf(LogLevel::Info, "Reconnected to %s", s->m_tunnel.gateway.c_str());
}

} // namespace tessaway::corlith

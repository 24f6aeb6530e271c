// The tunnel's network side, behind one seam: the tunnel step hands it what the gateway assigned
// (address, MTU, routes, DNS) and gets back an open tun device to pass packets through.
// LocalNetwork does it in this process (vpnConnect as root without the service; the system
// service's privileged side). The system service runs the part that speaks to the gateway in an
// unprivileged process of its own, whose network asks the service over a socket
// (service/tunnelchild.cpp); the service checks each such request against the tunnel request
// before acting on it (TunnelChildChecker).
#pragma once

#include "request.h"
#include "tun.h"
#include "tunnelrequest.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaway::corlith {

class SystemDns;
class TunDevice;

// What the gateway assigned, as the tunnel step asks for it.
struct NetworkPlan {
    std::string address;  // the tunnel's IPv4 address
    std::string netmask;  // "" when the gateway gave none
    int mtu = 0;          // 0: the device's default
    std::vector<Ipv4Route> routes; // the profile's routes, then the gateway's; none: all traffic
    std::string gatewayAddress;    // numeric address of the gateway, kept outside the tunnel ("": none)
    std::vector<std::string> dnsServers;
    std::string domain; // the gateway's search domains, as it sent them
};

// What the network set up: the device (its fd stays the network's) and the DNS report.
struct NetworkSetup {
    int fd = -1;
    std::string device;
    std::string dns;
};

class TunnelNetwork {
public:
    virtual ~TunnelNetwork() = default;
    // Creates and configures the device, routes and DNS; throws Failure with the closing message.
    virtual NetworkSetup configure(const NetworkPlan &plan) = 0;
    // Takes back everything configure() did (also after a configure that failed half-way).
    virtual void close() = 0;
    // The path to the gateway outside the tunnel changed (from the host watch's thread, while
    // the tunnel runs): the gateway's host route, where there is one, moves onto the new path.
    virtual void followGateway() {}
    // The path to the gateway outside the tunnel as configure() left it, once the tunnel's
    // routes were in (nullopt: not known, no IPv4 gateway, or no path then).
    virtual std::optional<TunDevice::Path> pathAtSetup() const { return std::nullopt; }
};

// The network set up by this process itself (needs CAP_NET_ADMIN).
class LocalNetwork : public TunnelNetwork {
public:
    LocalNetwork();
    ~LocalNetwork() override;
    NetworkSetup configure(const NetworkPlan &plan) override;
    void close() override;
    void followGateway() override;
    std::optional<TunDevice::Path> pathAtSetup() const override { return m_pathAtSetup; }
    // After close(): "" when the device is gone with every route through it; otherwise a closing
    // message that says what is left.
    const std::string &left() const { return m_left; }

private:
    std::string m_gateway;
    std::string m_left;
    std::optional<TunDevice::Path> m_pathAtSetup;
    std::unique_ptr<TunDevice> m_tun;
    std::unique_ptr<SystemDns> m_dns; // DNS set without systemd-resolved, taken back at the end
};

// The system's routes belong to one tunnel at a time: waits until no tunnel of this process
// holds them and takes them, with the tunnel claim (claim.h) that tells other processes this
// tunnel is live. False when `cancelled` says so meanwhile, or, with `busy` set to the closing
// message, when another process's tunnel keeps the claim. releaseSystemRoutes() gives both back
// once the routes and the DNS are taken back.
bool takeSystemRoutes(const std::function<bool()> &cancelled, std::string &busy);
void releaseSystemRoutes();

// The messages between the system service and the unprivileged tunnel process: one JSON object
// per datagram (SOCK_SEQPACKET), with a "type".
constexpr size_t kChildMessageMax = 8 * 1024;  // tunnel process -> service
constexpr size_t kParentMessageMax = kTunnelRequestMax + 1024; // service -> tunnel process
constexpr size_t kClosingMax = 2048;

// The tunnel process's status, as it reports it.
struct ChildStatus {
    std::string state; // connected, reconnecting
    std::string transport, cipher;
    uint64_t bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsReceived = 0;
};

std::string configureMessage(const NetworkPlan &plan);
std::string statusMessage(const ChildStatus &status);
std::string closingMessage(const std::string &closing);

// The service's check of what the tunnel process sends: every member known and typed, sizes
// bounded, no control characters, and nothing the tunnel request does not allow (one configure
// per tunnel, its gateway host route only for the address the login reached, the profile's
// routes kept, addresses only as DNS servers, host-name characters only in domains). Throws
// Failure naming the fault.
class TunnelChildChecker {
public:
    explicit TunnelChildChecker(const TunnelRequest &allowed) : m_allowed(allowed) {}

    struct Message {
        enum class Kind { Configure, Status, Closing } kind = Kind::Status;
        NetworkPlan plan;
        ChildStatus status;
        std::string closing;
    };
    Message check(std::string_view text);

private:
    const TunnelRequest &m_allowed;
    bool m_configured = false;
    bool m_closed = false;
};

// What the service sees of the host when it checks the network a configure asks for: every IPv4
// address on the host, and the uplink the gateway is reached through (its networks and its next
// hop), all in host byte order.
struct HostNetwork {
    struct Net {
        uint32_t address = 0;
        int prefix = 32;
    };
    std::vector<uint32_t> addresses;
    std::vector<Net> uplink; // the uplink's own addresses, each with its network's prefix
    std::optional<Net> via;  // the uplink's next hop, with the prefix of its network (32: none known)
    // The host as it is now, for a gateway reached at `gateway` (a numeric address).
    static HostNetwork current(const std::string &gateway);
};

// The network a configure asks for (already in TunnelChildChecker's form), against what must stay
// the machine's own: nullopt when it may be set up, else why it is refused (for the closing
// message). Refused: a tunnel address within loopback, multicast, link-local or "this network"
// space, the gateway's own or one the host has already, a netmask wider than /8; a route (or the
// tunnel's own network) within loopback, multicast or link-local space, one that takes the
// gateway's address off its host route (as specific as that route, or any route over the gateway
// when no host route is asked for), and one of the gateway's that takes the uplink's own network
// or its next hop into the tunnel (as specific as that network, or more); DNS servers that are
// loopback, unspecified, multicast or link-local; search domains that are not names of at least
// two labels, or more than six of them.
std::optional<std::string> refusedNetwork(const NetworkPlan &plan, const TunnelRequest &allowed, const HostNetwork &host);

// Sends one message (and, with `fd` >= 0, that file descriptor along with it); false on failure.
bool sendMessage(int socket, std::string_view text, int fd = -1);
// Receives one message of at most `max` bytes. nullopt: the other side has gone. A message that
// is longer, or carries a file descriptor the receiver did not ask for, comes back as
// `oversized`. With `fd`, a descriptor sent along is stored there (else closed).
struct Received {
    std::string text;
    bool oversized = false;
};
std::optional<Received> receiveMessage(int socket, size_t max, int *fd = nullptr);

} // namespace tessaway::corlith

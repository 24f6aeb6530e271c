// The tunnel's network device, opened and configured by the engine itself (no vpnc-script):
// address, MTU and routes. The tunnel's routes are put in front of any equal route already in
// the table (which is left as it is, and is in force again once the device is gone), and each
// is checked to be in force. A host route keeps the gateway on its present path whenever a
// tunnelled route covers it. A full tunnel also closes IPv6 (unreachable ::/1 and 8000::/1),
// which the tunnel does not carry. close() takes back everything added outside the device
// and deletes the device itself (routes through the device go with it).
#pragma once

#include "request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaway::corlith {

class TunDevice {
public:
    TunDevice() = default;
    ~TunDevice();
    TunDevice(const TunDevice &) = delete;
    TunDevice &operator=(const TunDevice &) = delete;

    // Opens /dev/net/tun and creates a tun device; throws Failure.
    void open();
    int fd() const { return m_fd; }
    const std::string &name() const { return m_name; }

    // Brings the device up with the given IPv4 address/netmask and MTU; throws Failure.
    void configure(const std::string &address, const std::string &netmask, int mtu);
    // Routes the given networks through the device; an empty list makes a full tunnel
    // (0.0.0.0/1 and 128.0.0.0/1). Throws Failure when a route cannot be put in force.
    void addRoutes(const std::vector<Ipv4Route> &routes, const std::string &gateway);

    // Whether addRoutes() made a full tunnel (all IPv4 traffic through the device).
    bool isFull() const { return m_full; }

    // Takes back the routes added outside the device and ends the device: persistence off and
    // the link deleted, whatever other holders of its descriptor did with it, then checked to be
    // gone with every route through it. "" when it is; otherwise what is left (also logged).
    std::string close();

    // Deletes the devices (they carry the engine's alias) and the routes outside a device (they
    // carry their own routing protocol number) that a tunnel left behind when its process was
    // ended before it could take them back. Does
    // nothing while a live process holds the tunnel claim (claim.h), this one included, or
    // while this process has a device open.
    static void takeBackLeftovers();

    // The path the system's main table gives an IPv4 gateway outside any tunnel: its longest
    // matching route (lowest metric first) that does not go through `skipIndex` (the tunnel's
    // device), is no engine's own host route and has its link up, and the source address the
    // kernel picks for the gateway. nullopt: none (no link, no route).
    struct Path {
        int oif = 0;
        uint32_t via = 0;    // network order; 0: on the link
        uint32_t source = 0; // the address the gateway sees (network order)
        bool operator==(const Path &) const = default;
        std::string text() const;
    };
    static std::optional<Path> outsidePath(const std::string &gateway, int skipIndex);
    int index() const { return m_index; }
    // Moves the gateway's host route, when this device added one, onto `path` (also puts it back
    // where the system took it away with its link). True when the route was changed.
    bool followGateway(const std::string &gateway, const Path &path);

    // A route the device added outside itself (host routes, IPv6 unreachable routes).
    struct OwnRoute {
        int family = 0;
        unsigned char dst[16]{};
        int prefix = 0;
        bool hasGateway = false;
        unsigned char gateway[16]{};
        int oif = 0;
        uint8_t type = 0;
        uint32_t priority = 0;
    };

private:
    void keepGatewayPath(const std::string &gateway);
    int m_fd = -1;
    std::string m_name;
    int m_index = 0;
    bool m_full = false;
    std::vector<OwnRoute> m_own; // taken back by close(), last first
};

} // namespace tessaway::corlith

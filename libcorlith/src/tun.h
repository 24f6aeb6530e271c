// The tunnel's network device, opened and configured by the engine itself (no vpnc-script):
// address, MTU, routes, and a host route that keeps the gateway reachable under a full tunnel.
// Everything it adds is removed by close() (routes through the device go with the device).
#pragma once

#include "request.h"

#include <cstdint>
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
    // Routes the given networks through the device. An empty list makes a full tunnel
    // (0.0.0.0/1 and 128.0.0.0/1) with a host route to `gateway` through its present path.
    void addRoutes(const std::vector<Ipv4Route> &routes, const std::string &gateway);

    // Takes back the host route and closes the device.
    void close();

private:
    int m_fd = -1;
    std::string m_name;
    int m_index = 0;
    bool m_hostRoute = false;
    uint32_t m_hostRouteDst = 0, m_hostRouteGw = 0;
    int m_hostRouteOif = 0;
};

} // namespace tessaway::corlith

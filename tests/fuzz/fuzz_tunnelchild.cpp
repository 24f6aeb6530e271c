// The connection service's reader of its unprivileged tunnel process's messages (that process
// speaks to the gateway): any bytes give a message within the limits or a Failure, and a
// configure request written back and read again is the same request.
#include "tunnelnetwork.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tessaway::corlith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    TunnelRequest allowed;
    allowed.address = "192.0.2.1";
    allowed.routes = parseRoutes("10.1.0.0/16");
    TunnelChildChecker checker(allowed);
    TunnelChildChecker::Message m;
    try {
        m = checker.check(text);
    } catch (const Failure &) {
        return 0;
    }
    if (size > kChildMessageMax || m.closing.size() > kClosingMax || m.plan.dnsServers.size() > 3)
        __builtin_trap();
    if (m.kind != TunnelChildChecker::Message::Kind::Configure)
        return 0;
    TunnelChildChecker fresh(allowed);
    const auto again = fresh.check(configureMessage(m.plan)).plan;
    if (again.address != m.plan.address || again.netmask != m.plan.netmask || again.mtu != m.plan.mtu ||
        again.routes.size() != m.plan.routes.size() || again.gatewayAddress != m.plan.gatewayAddress ||
        again.dnsServers != m.plan.dnsServers || again.domain != m.plan.domain)
        __builtin_trap();
    return 0;
}

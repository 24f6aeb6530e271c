// The connection service's reader of tunnel requests, which runs as root on text from any local
// user: any bytes give a request within the limits or a Failure, and a request written back and
// read again is the same request.
#include "tunnelrequest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tessaway::corlith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    TunnelRequest request;
    try {
        request = parseTunnelRequest(text);
    } catch (const Failure &) {
        return 0;
    }
    if (size > kTunnelRequestMax || request.cookie.size() > kCookieMax || request.url.size() > kUrlMax)
        __builtin_trap();
    const TunnelRequest again = parseTunnelRequest(tunnelRequestJson(request));
    if (again.cookie != request.cookie || again.address != request.address || again.url != request.url
        || again.serverCert != request.serverCert || again.routes.size() != request.routes.size()
        || again.noDtls != request.noDtls || again.ciscoCompat != request.ciscoCompat)
        __builtin_trap();
    return 0;
}

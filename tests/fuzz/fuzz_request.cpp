// The engine's connect request reader: any bytes give a request or a Failure, nothing else.
#include "request.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tessaway::corlith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        const ConnectRequest request = parseRequest(text.c_str());
        for (const Ipv4Route &route : request.routes)
            (void)route.text();
    } catch (const Failure &) {
    }
    try {
        const CertPin pin = parsePin(text);
        if (pin.kind == CertPin::Kind::Sha1 && pin.value.size() != 40)
            __builtin_trap(); // a SHA-1 pin is always the whole digest
    } catch (const Failure &) {
    }
    try {
        for (const Ipv4Route &route : parseRoutes(text)) {
            if (route.prefix < 0 || route.prefix > 32)
                __builtin_trap();
        }
    } catch (const Failure &) {
    }
    return 0;
}

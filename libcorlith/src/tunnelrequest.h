// The tunnel request: everything the tunnel step needs once the login has obtained the session
// cookie, and nothing more. It holds no password, one-time password or client certificate, so
// the side that builds the tunnel (the system service, as root) never sees them. It travels as
// a small JSON object that is parsed strictly: every member known, every size bounded.
#pragma once

#include "request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaway::corlith {

struct TunnelRequest {
    std::string logLevel = "Info";
    std::string gateway;    // the profile's gateway, as given (messages and the status report)
    std::string url;        // https URL where the login ended (libopenconnect's connect URL)
    std::string address;    // numeric address of the gateway the login reached
    std::string serverCert; // hash of the gateway certificate the login verified ("pin-sha256:...")
    std::string cookie;     // the session cookie (a secret)
    std::string protocol = "anyconnect"; // libopenconnect's name of the gateway's protocol
    bool noDtls = false;
    bool ciscoCompat = false;
    std::vector<Ipv4Route> routes; // the profile's routes
    std::string computerName, deviceType;
    std::optional<std::string> platformVersion, uniqueId;

    void wipeSecrets();
};

// Size limits of a tunnel request: the service reads them from any local user, as root.
constexpr size_t kTunnelRequestMax = 16 * 1024;
constexpr size_t kCookieMax = 4096;
constexpr size_t kUrlMax = 1024;
constexpr size_t kTextMax = 256;
constexpr size_t kRoutesMax = 4096;

// The JSON text (the caller wipes it: it carries the cookie).
std::string tunnelRequestJson(const TunnelRequest &t);

// Throws Failure with a sentence naming what is wrong: too large, not JSON, an unknown member,
// a member of the wrong type, too long, with control characters or out of its form.
TunnelRequest parseTunnelRequest(std::string_view text);

} // namespace tessaway::corlith

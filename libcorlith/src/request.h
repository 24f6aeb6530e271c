// The connect request handed to vpnConnect, read and checked before any network traffic.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaway::corlith {

// A failure whose text is the closing message shown to the user.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Ipv4Route {
    uint32_t network = 0; // host byte order
    int prefix = 0;
    std::string text() const;
};

// A server certificate pin: the whole SHA-1 of the certificate, or the SHA-256 of its public key.
struct CertPin {
    enum class Kind { Sha1, SpkiSha256 } kind = Kind::Sha1;
    std::string value; // Sha1: 40 lower-case hex digits; SpkiSha256: "pin-sha256:<base64>"
};

struct ConnectRequest {
    std::string logLevel = "Info";
    std::string logPath;
    std::optional<std::string> username, password, group;
    std::optional<std::string> certificate; // Base64 PKCS#12
    std::optional<std::string> certKey;     // the certificate's file name, for messages
    std::optional<std::string> caCert;      // PEM
    bool insecureSkipVerify = false;
    bool ciscoCompat = false;
    bool noDtls = false;
    std::vector<Ipv4Route> routes;
    std::string host;
    std::optional<CertPin> serverCert;
    std::optional<std::string> secretKey; // one-time password
    std::string protocol = "anyconnect";  // libopenconnect's name of the gateway's protocol
    std::optional<std::string> tokenSecret; // soft token: base32 or otpauth:// (see token.h)
    std::string computerName;
    std::string deviceType;
    std::optional<std::string> platformVersion, uniqueId;
};

// Whether libopenconnect on this machine speaks the protocol of that name (hidden ones excluded).
bool isSupportedProtocol(const std::string &name);

// Throws Failure with a sentence naming the faulty member.
ConnectRequest parseRequest(const char *json);

// A gateway address as the Gateway row holds it: a host name, an IPv4 address or a bracketed
// IPv6 one, with an optional :PORT (1-65535), optionally as an https:// address with a path.
// Throws Failure naming the row and quoting the value for anything else.
void checkGatewayAddress(const std::string &text);

// "4a:B3:..." or "4ab3..." (SHA-1) or "pin-sha256:..." ; throws Failure for anything else,
// a prefix included.
CertPin parsePin(const std::string &text);

// CIDRs (or bare addresses, taken as /32) separated by commas or white space.
std::vector<Ipv4Route> parseRoutes(const std::string &text);
// The routes as parseRoutes reads them back: CIDR texts joined by commas.
std::string routesText(const std::vector<Ipv4Route> &routes);

} // namespace tessaway::corlith

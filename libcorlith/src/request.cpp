#include "request.h"

#include "wipe.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <openconnect.h>

namespace tessaway::corlith {

namespace {

using nlohmann::json;

// An absent member and a null one both give nullopt, while an empty text comes back as a set
// value. The error names the member but never its value, which may be a secret.
std::optional<std::string> optString(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw Failure(std::string("The connect request is malformed: \"") + name + "\" must be a text.");
    return it->get<std::string>();
}

bool optBool(const json &j, const char *name, bool fallback)
{
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw Failure(std::string("The connect request is malformed: \"") + name + "\" must be true or false.");
    return it->get<bool>();
}

// isspace is undefined for negative values, hence the casts to unsigned char. In an all-blank text
// b reaches e, so the second loop does nothing and the result is empty.
std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// A value of the user's as a closing message quotes it: at most 64 characters, controls as '?'.
std::string quoted(const std::string &value)
{
    size_t end = std::min<size_t>(value.size(), 64);
    while (end < value.size() && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
        --end; // not within a character
    std::string out;
    for (unsigned char c : value.substr(0, end))
        out += c < 0x20 || c == 0x7f ? '?' : char(c);
    return "\"" + out + (end < value.size() ? "…" : "") + "\"";
}

bool isHostLabel(const std::string &label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    // Letters, digits and hyphens; bytes beyond ASCII are left to the resolver (a name in
    // another script).
    return std::all_of(label.begin(), label.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c >= 0x80;
    });
}

} // namespace

void checkGatewayAddress(const std::string &text)
{
    const std::string bad = "The Gateway " + quoted(text)
                            + " is not a host name or address: give one such as vpn.example.com, "
                              "with :PORT when the gateway needs one.";
    std::string rest = text;
    std::string scheme = rest.substr(0, std::min<size_t>(rest.size(), 8));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "https://")
        rest = rest.substr(8);
    else if (rest.find("://") != std::string::npos)
        throw Failure("The Gateway " + quoted(text) + " is not an https:// address: the gateway is reached over HTTPS only.");
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos)
        throw Failure(bad);
    std::string host = authority, port;
    in6_addr bare6{};
    if (inet_pton(AF_INET6, authority.c_str(), &bare6) == 1)
        return; // an IPv6 address without brackets (and so without a port)
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            throw Failure(bad);
        const std::string literal = host.substr(1, close - 1);
        in6_addr a6{};
        if (inet_pton(AF_INET6, literal.c_str(), &a6) != 1)
            throw Failure(bad);
        const std::string after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            throw Failure(bad);
        port = after.empty() ? "" : after.substr(1);
        host = literal;
        if (after == ":")
            throw Failure(bad);
    } else {
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty())
                throw Failure(bad);
        }
        if (host.empty() || host.size() > 253)
            throw Failure(bad);
        std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host; // a rooted name
        size_t start = 0;
        while (true) {
            const size_t dot = name.find('.', start);
            if (!isHostLabel(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
                throw Failure(bad);
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
    }
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            throw Failure(bad);
        const int number = std::stoi(port);
        if (number < 1 || number > 65535)
            throw Failure("The Gateway " + quoted(text) + " has the port " + port + ": a port is a number from 1 to 65535.");
    }
}

std::string Ipv4Route::text() const
{
    in_addr a{htonl(network)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(prefix);
}

CertPin parsePin(const std::string &raw)
{
    const std::string text = trim(raw);
    const std::string bad = "The Server Cert " + quoted(text)
                            + " is not a valid certificate pin: give the certificate's whole SHA-1 (40 hex "
                              "digits, colons allowed) or \"pin-sha256:\" and the Base64 SHA-256 of its public key.";
    if (text.rfind("pin-sha256:", 0) == 0) {
        const std::string b64 = text.substr(11);
        // 32 bytes of Base64: 43 characters and one '='.
        if (b64.size() != 44 || b64[43] != '=')
            throw Failure(bad);
        for (size_t i = 0; i < 43; ++i) {
            const char c = b64[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'))
                throw Failure(bad);
        }
        return {CertPin::Kind::SpkiSha256, text};
    }
    std::string hex;
    const bool colons = text.find(':') != std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            // Colons only between byte pairs.
            if (i % 3 != 2)
                throw Failure(bad);
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw Failure(bad);
        if (colons && i % 3 == 2)
            throw Failure(bad);
        hex += char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hex.size() != 40)
        throw Failure(bad);
    return {CertPin::Kind::Sha1, hex};
}

std::string routesText(const std::vector<Ipv4Route> &routes)
{
    std::string out;
    for (const auto &r : routes)
        out += (out.empty() ? "" : ",") + r.text();
    return out;
}

std::vector<Ipv4Route> parseRoutes(const std::string &text)
{
    std::vector<Ipv4Route> out;
    std::string token;
    auto flush = [&] {
        if (token.empty())
            return;
        std::string addr = token;
        int prefix = 32;
        if (auto slash = token.find('/'); slash != std::string::npos) {
            addr = token.substr(0, slash);
            const std::string p = token.substr(slash + 1);
            // The length and digit checks must come before stoi, which would throw its own
            // exceptions on an empty or huge number instead of a Failure.
            if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(p) > 32)
                throw Failure("The route \"" + token + "\" is not valid: use IPv4 networks such as 10.1.0.0/16, separated by commas or spaces.");
            prefix = std::stoi(p);
        }
        in_addr a{};
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1)
            throw Failure("The route \"" + token + "\" is not valid: use IPv4 networks such as 10.1.0.0/16, separated by commas or spaces.");
        uint32_t net = ntohl(a.s_addr);
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        out.push_back({net & mask, prefix});
        token.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)))
            flush();
        else
            token += c;
    }
    // The last route has no separator after it, so it is still waiting in token here.
    flush();
    return out;
}

bool isSupportedProtocol(const std::string &name)
{
    oc_vpn_proto *protos = nullptr;
    const int n = openconnect_get_supported_protocols(&protos);
    bool found = false;
    for (int i = 0; i < n && protos; ++i)
        if (protos[i].name && name == protos[i].name && !(protos[i].flags & OC_PROTO_HIDDEN))
            found = true;
    if (protos)
        openconnect_free_supported_protocols(protos);
    return found;
}

ConnectRequest parseRequest(const char *text)
{
    if (!text)
        throw Failure("The connect request is missing.");
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw Failure("The connect request is not a valid JSON object.");
    // The parsed copy holds the secrets too: wiped however this ends.
    struct WipeDocument {
        json &j;
        ~WipeDocument() { wipeStrings(j); }
    } wipeDocument{j};

    ConnectRequest r;
    r.logLevel = optString(j, "logLevel").value_or("Info");
    r.logPath = optString(j, "logPath").value_or("");
    r.username = optString(j, "username");
    r.password = optString(j, "password");
    r.group = optString(j, "group");
    r.certificate = optString(j, "certificate");
    r.certKey = optString(j, "certKey");
    r.caCert = optString(j, "caCert");
    r.insecureSkipVerify = optBool(j, "insecureSkipVerify", false);
    r.ciscoCompat = optBool(j, "ciscoCompat", false);
    r.noDtls = optBool(j, "noDtls", false);
    if (auto routes = optString(j, "routes"))
        r.routes = parseRoutes(*routes);
    r.host = trim(optString(j, "host").value_or(""));
    if (auto pin = optString(j, "serverCert"); pin && !trim(*pin).empty())
        r.serverCert = parsePin(*pin);
    r.secretKey = optString(j, "secretKey");
    r.computerName = optString(j, "computerName").value_or("");
    r.deviceType = optString(j, "deviceType").value_or("");
    r.platformVersion = optString(j, "platformVersion");
    r.uniqueId = optString(j, "uniqueId");
    r.protocol = optString(j, "protocol").value_or("anyconnect");
    if (r.protocol.empty())
        r.protocol = "anyconnect";
    if (!isSupportedProtocol(r.protocol))
        throw Failure("The gateway protocol \"" + r.protocol.substr(0, 32) + "\" is not one this machine speaks.");
    r.tokenSecret = optString(j, "tokenSecret");

    // Empty texts from the form mean "not set".
    for (auto *o : {&r.username, &r.password, &r.group, &r.certificate, &r.caCert, &r.secretKey, &r.tokenSecret})
        if (o->has_value() && (*o)->empty())
            o->reset();
    if (r.host.empty())
        throw Failure("The profile has no gateway address.");
    checkGatewayAddress(r.host);
    return r;
}

} // namespace tessaway::corlith

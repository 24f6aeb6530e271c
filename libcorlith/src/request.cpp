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

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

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
    static const char *const bad =
        "The server certificate pin is not valid: give the certificate's whole SHA-1 (40 hex digits, "
        "colons allowed) or \"pin-sha256:\" and the Base64 SHA-256 of its public key.";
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
    return r;
}

} // namespace tessaway::corlith

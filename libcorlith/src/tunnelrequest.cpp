/*
 * Turns a TunnelRequest into JSON text and back, the reading side trusting nothing it is given.
 * The writer fills a document, dumps it and wipes it. The parser bounds the raw size, parses,
 * rejects unknown members, then reads each member through text() or flag() before checking its
 * form. A rejection goes through refuse(), which throws Failure. A member added to the writer must
 * also be added to the parser's set of known names, or the parser refuses the writer's output.
 */
#include "tunnelrequest.h"

#include "wipe.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tessaway::corlith {

namespace {

using nlohmann::json;

[[noreturn]] void refuse(const std::string &why)
{
    throw Failure("The tunnel request is refused: " + why);
}

// A text member: present when `required`, at most `max` bytes, no control characters.
std::optional<std::string> text(const json &j, const char *name, size_t max, bool required)
{
    auto it = j.find(name);
    // An explicit null counts as absent, so a required member set to null is reported as missing.
    if (it == j.end() || it->is_null()) {
        if (required)
            refuse(std::string("\"") + name + "\" is missing.");
        return std::nullopt;
    }
    if (!it->is_string())
        refuse(std::string("\"") + name + "\" must be a text.");
    const auto &s = it->get_ref<const std::string &>();
    // Counts bytes, not characters; a text of exactly `max` bytes passes.
    if (s.size() > max)
        refuse(std::string("\"") + name + "\" is longer than " + std::to_string(max) + " bytes.");
    // The unsigned parameter matters: with a signed char, bytes from 0x80 up would be negative,
    // fall below 0x20 and get every non-ASCII text refused.
    if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        refuse(std::string("\"") + name + "\" holds control characters.");
    // An optional member may be empty, and comes back as an empty text rather than nullopt.
    if (required && s.empty())
        refuse(std::string("\"") + name + "\" is empty.");
    return s;
}

bool flag(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        refuse(std::string("\"") + name + "\" must be true or false.");
    return it->get<bool>();
}

bool numericAddress(const std::string &a)
{
    // Sixteen bytes hold the larger of the two results, an IPv6 address. inet_pton looks no names
    // up, so a host name fails both calls.
    unsigned char buf[16];
    return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

} // namespace

void TunnelRequest::wipeSecrets()
{
    wipe(cookie);
}

std::string tunnelRequestJson(const TunnelRequest &t)
{
    json j;
    j["logLevel"] = t.logLevel;
    j["gateway"] = t.gateway;
    j["url"] = t.url;
    j["address"] = t.address;
    j["serverCert"] = t.serverCert;
    j["cookie"] = t.cookie;
    // Absent for AnyConnect, so a service of before reads the request as ever.
    if (t.protocol != "anyconnect")
        j["protocol"] = t.protocol;
    j["noDtls"] = t.noDtls;
    j["ciscoCompat"] = t.ciscoCompat;
    j["routes"] = routesText(t.routes);
    j["computerName"] = t.computerName;
    j["deviceType"] = t.deviceType;
    // Left out when unset, so that the parser gives back nullopt and not an empty text.
    if (t.platformVersion)
        j["platformVersion"] = *t.platformVersion;
    if (t.uniqueId)
        j["uniqueId"] = *t.uniqueId;
    std::string out = j.dump();
    // Only after the dump, since wiping empties the strings; the document holds its own copy of
    // the cookie.
    wipeStrings(j);
    return out;
}

TunnelRequest parseTunnelRequest(std::string_view raw)
{
    if (raw.size() > kTunnelRequestMax)
        refuse("it is larger than " + std::to_string(kTunnelRequestMax) + " bytes.");
    // The parser checks UTF-8; the size bound keeps its work small.
    json j = json::parse(raw.begin(), raw.end(), nullptr, false);
    // Declared after `j`, so it is destroyed first and wipes the document on return and on every
    // refusal below.
    struct WipeDocument {
        json &j;
        ~WipeDocument() { wipeStrings(j); }
    } wipeDocument{j};
    if (j.is_discarded() || !j.is_object())
        refuse("it is not a JSON object.");
    static const std::set<std::string> known{"logLevel", "gateway", "url", "address", "serverCert", "cookie", "protocol",
                                             "noDtls", "ciscoCompat", "routes", "computerName", "deviceType",
                                             "platformVersion", "uniqueId"};
    // A misspelt optional member, such as "nodtls", is refused here instead of silently taking its
    // default.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!known.count(it.key())) {
            // Quoted in the refusal (and the service's log): short, and on one line.
            std::string key = it.key().substr(0, 64);
            std::replace_if(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
            refuse("unknown member \"" + key + "\".");
        }

    TunnelRequest t;
    try {
        t.logLevel = text(j, "logLevel", 16, false).value_or("Info");
        static const std::set<std::string> levels{"", "Error", "Warn", "Info", "Debug", "Trace"};
        if (!levels.count(t.logLevel))
            refuse("\"logLevel\" is none of Error, Warn, Info, Debug, Trace.");
        // Dereferencing is sound for required members: text() throws rather than return nullopt.
        t.gateway = *text(j, "gateway", kUrlMax, true);
        t.url = *text(j, "url", kUrlMax, true);
        if (t.url.rfind("https://", 0) != 0 || t.url.size() == 8)
            refuse("\"url\" is not an https URL.");
        t.address = *text(j, "address", 64, true);
        if (!numericAddress(t.address))
            refuse("\"address\" is not a numeric IPv4 or IPv6 address.");
        t.serverCert = *text(j, "serverCert", 128, true);
        try {
            if (parsePin(t.serverCert).kind != CertPin::Kind::SpkiSha256)
                refuse("\"serverCert\" is not a pin-sha256 hash.");
        } catch (const Failure &) {
            // Also catches the refusal thrown just above, and replaces parsePin's own message with
            // the same sentence.
            refuse("\"serverCert\" is not a pin-sha256 hash.");
        }
        t.cookie = *text(j, "cookie", kCookieMax, true);
        t.protocol = text(j, "protocol", 32, false).value_or("anyconnect");
        if (!isSupportedProtocol(t.protocol))
            refuse("\"protocol\" is not a protocol this machine speaks.");
        t.noDtls = flag(j, "noDtls");
        t.ciscoCompat = flag(j, "ciscoCompat");
        if (auto routes = text(j, "routes", kRoutesMax, false))
            t.routes = parseRoutes(*routes);
        t.computerName = text(j, "computerName", kTextMax, false).value_or("");
        t.deviceType = text(j, "deviceType", kTextMax, false).value_or("");
        t.platformVersion = text(j, "platformVersion", kTextMax, false);
        t.uniqueId = text(j, "uniqueId", kTextMax, false);
    } catch (...) {
        // The document's guard does not cover the copy of the cookie in `t`, so a refusal after it
        // was read wipes it here.
        t.wipeSecrets();
        throw;
    }
    return t;
}

} // namespace tessaway::corlith

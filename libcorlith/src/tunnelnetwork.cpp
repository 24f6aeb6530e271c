/*
 * Arbitrates the system's routes between tunnels and carries the checked dialogue between the
 * privileged service and the unprivileged tunnel process. A tunnel calls takeSystemRoutes() before
 * it sets up its network and releaseSystemRoutes() after taking that down; both work on one
 * mutex-guarded flag and one claim. The message builders turn plans and status into JSON,
 * sendMessage() and receiveMessage() move each as one datagram with an optional descriptor, and
 * TunnelChildChecker::check() turns received text back into structs, or throws Failure through
 * refuse(). The checker keeps state between messages, so one instance must see all of a tunnel's
 * messages in order.
 */
#include "tunnelnetwork.h"

#include "claim.h"
#include "log.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace tessaway::corlith {

namespace {

using nlohmann::json;

// The system's routes belong to one tunnel at a time (vpnConnect refuses a connect while
// another connection is up; one made while another is being ended waits here for it). The
// tunnel that owns them also holds the tunnel claim, which tells other processes that its
// routes and DNS are not leftovers.
std::mutex g_routesMutex;
// Signalled by releaseSystemRoutes() alone. A cancel or another process giving up its claim does
// not signal it, which is why both waits on it time out and look again.
std::condition_variable g_routesFree;
bool g_routesOwned = false;
TunnelClaim g_claim;
// How long a tunnel waits for another process's tunnel to end (one being taken back).
constexpr auto kClaimWait = std::chrono::seconds(5);

[[noreturn]] void refuse(const std::string &why)
{
    throw Failure("The tunnel process sent a message the service refuses: " + why);
}

// Comparing as unsigned keeps bytes from 0x80 up out of the control range, so UTF-8 text passes.
bool controlFree(const std::string &s)
{
    return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The reference points into `j` and is valid only while `j` lives.
const json &member(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end())
        refuse(std::string("\"") + name + "\" is missing.");
    return *it;
}

std::string text(const json &j, const char *name, size_t max)
{
    const json &v = member(j, name);
    if (!v.is_string())
        refuse(std::string("\"") + name + "\" must be a text.");
    const auto &s = v.get_ref<const std::string &>();
    if (s.size() > max)
        refuse(std::string("\"") + name + "\" is longer than " + std::to_string(max) + " bytes.");
    if (!controlFree(s))
        refuse(std::string("\"") + name + "\" holds control characters.");
    return s;
}

// The JSON library stores a negative, fractional or over-large number as another type, so the type
// test alone refuses them before the conversion.
uint64_t counter(const json &j, const char *name)
{
    const json &v = member(j, name);
    if (!v.is_number_unsigned())
        refuse(std::string("\"") + name + "\" must be a whole number.");
    return v.get<uint64_t>();
}

// Refuses extra members; missing ones are caught by member() when they are read. The offending key
// comes from the sender, so it is cut to 64 bytes and its control characters are replaced before
// it enters the error text.
void onlyMembers(const json &j, std::initializer_list<const char *> names)
{
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::none_of(names.begin(), names.end(), [&](const char *n) { return it.key() == n; })) {
            std::string key = it.key().substr(0, 64);
            std::replace_if(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
            refuse("unknown member \"" + key + "\".");
        }
}

std::optional<in_addr> ipv4(const std::string &s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return std::nullopt;
    return a;
}

// Compares the binary form, so two spellings of one IPv6 address match, such as "::1" and
// "0:0:0:0:0:0:0:1". The family that parses `a` must also parse `b`. An IPv4 address fills four
// bytes and the rest stay zero in both buffers, so comparing all 16 is right for either family.
// Text that is no address equals nothing.
bool sameAddress(const std::string &a, const std::string &b)
{
    unsigned char x[16]{}, y[16]{};
    for (const int family : {AF_INET, AF_INET6})
        if (inet_pton(family, a.c_str(), x) == 1)
            return inet_pton(family, b.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
    return false;
}

// Space, comma and semicolon are let through because the domain text may be a list. An empty text
// passes.
bool hostNameText(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ' ' || c == ',' || c == ';';
    });
}

} // namespace

// `cancelled` is called with g_routesMutex held, so it must not take or release the routes itself.
// The waits drop the mutex while they sleep.
bool takeSystemRoutes(const std::function<bool()> &cancelled, std::string &busy)
{
    std::unique_lock lock(g_routesMutex);
    while (g_routesOwned) {
        if (cancelled())
            return false;
        g_routesFree.wait_for(lock, std::chrono::milliseconds(50));
    }
    // The deadline is set only after this process's own tunnel has let go, so that wait does not
    // use up the time allowed for another process.
    const auto giveUp = std::chrono::steady_clock::now() + kClaimWait;
    for (;;) {
        const auto claim = g_claim.tryTake();
        if (claim == TunnelClaim::Result::Taken)
            break;
        if (claim == TunnelClaim::Result::Unavailable) {
            // Without the claim the tunnel still works; only its leftovers cannot be told from a
            // live tunnel's, so no process takes them back while they might be in use.
            logf(LogLevel::Warn, "%s cannot be opened (%s): other engines will not know this tunnel is live",
                 TunnelClaim::path(), std::strerror(errno));
            break;
        }
        if (cancelled())
            return false;
        if (std::chrono::steady_clock::now() > giveUp) {
            busy = "Another process's VPN tunnel is up on this system; end it first.";
            return false;
        }
        g_routesFree.wait_for(lock, std::chrono::milliseconds(50));
    }
    g_routesOwned = true;
    return true;
}

void releaseSystemRoutes()
{
    {
        // Claim and flag change under one lock, so a waiter that sees the flag cleared also finds
        // the claim released. The lock ends before the notification, so woken threads need not
        // wait for it.
        std::lock_guard lock(g_routesMutex);
        g_claim.release(); // after the routes and the DNS are taken back
        g_routesOwned = false;
    }
    g_routesFree.notify_all();
}

// The member names must match the list check() accepts for this type. Bytes that are not valid
// UTF-8 are replaced, where the library's default would throw.
std::string configureMessage(const NetworkPlan &plan)
{
    json j;
    j["type"] = "configure";
    j["address"] = plan.address;
    j["netmask"] = plan.netmask;
    j["mtu"] = plan.mtu;
    j["routes"] = routesText(plan.routes);
    j["gatewayAddress"] = plan.gatewayAddress;
    j["dns"] = plan.dnsServers;
    j["domain"] = plan.domain;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string statusMessage(const ChildStatus &s)
{
    json j;
    j["type"] = "status";
    j["state"] = s.state;
    j["transport"] = s.transport;
    j["cipher"] = s.cipher;
    j["bytesSent"] = s.bytesSent;
    j["bytesReceived"] = s.bytesReceived;
    j["packetsSent"] = s.packetsSent;
    j["packetsReceived"] = s.packetsReceived;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text is not shortened here, and check() refuses one of more than kClosingMax bytes.
std::string closingMessage(const std::string &closing)
{
    json j;
    j["type"] = "closing";
    j["text"] = closing;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Tests run from cheap to costly: size, then order, then parsing, then the members of the type.
// The state flags are set only once a message has passed whole, so a refused configure does not
// count as the tunnel's one configure.
TunnelChildChecker::Message TunnelChildChecker::check(std::string_view raw)
{
    if (raw.size() > kChildMessageMax)
        refuse("it is larger than " + std::to_string(kChildMessageMax) + " bytes.");
    if (m_closed)
        refuse("it came after the closing message.");
    // The parser checks UTF-8; the size bound keeps its work small.
    const json j = json::parse(raw.begin(), raw.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        refuse("it is not a JSON object.");
    const std::string type = text(j, "type", 16);
    Message m;
    if (type == "configure") {
        onlyMembers(j, {"type", "address", "netmask", "mtu", "routes", "gatewayAddress", "dns", "domain"});
        if (m_configured)
            refuse("the tunnel is configured already.");
        NetworkPlan &p = m.plan;
        p.address = text(j, "address", 15);
        const auto address = ipv4(p.address);
        // Both refused values read the same in either byte order, so no conversion is needed.
        if (!address || address->s_addr == 0 || address->s_addr == INADDR_BROADCAST)
            refuse("\"address\" is not a usable IPv4 address.");
        p.netmask = text(j, "netmask", 15);
        if (!p.netmask.empty()) {
            const auto mask = ipv4(p.netmask);
            const uint32_t bits = mask ? ntohl(mask->s_addr) : 1;
            if (!mask || (~bits & (~bits + 1)) != 0) // the ones come first, then only zeros
                refuse("\"netmask\" is not a netmask.");
        }
        const json &mtu = member(j, "mtu");
        // 0 is accepted and means the device's default. An unsigned value too large for int64_t
        // turns negative and fails the lower bound, and the range makes the later narrowing to int
        // lossless.
        if (!mtu.is_number_integer() || (mtu.get<int64_t>() != 0 && (mtu.get<int64_t>() < 576 || mtu.get<int64_t>() > 9000)))
            refuse("\"mtu\" is not between 576 and 9000.");
        p.mtu = int(mtu.get<int64_t>());
        try {
            p.routes = parseRoutes(text(j, "routes", kRoutesMax));
        } catch (const Failure &f) {
            refuse(std::string("\"routes\": ") + f.what());
        }
        // The profile's routes come first, as the tunnel step lists them: the tunnel process
        // may add the gateway's, never drop or change the user's.
        const auto &own = m_allowed.routes;
        // The size test must come first, because std::equal reads as many entries of p.routes as
        // the profile has. With two profile routes and three sent, the first two must match in
        // order and the third is free.
        if (p.routes.size() < own.size() ||
            !std::equal(own.begin(), own.end(), p.routes.begin(),
                        [](const Ipv4Route &a, const Ipv4Route &b) { return a.network == b.network && a.prefix == b.prefix; }))
            refuse("\"routes\" leave out the profile's routes.");
        p.gatewayAddress = text(j, "gatewayAddress", 64);
        if (!p.gatewayAddress.empty() && !sameAddress(p.gatewayAddress, m_allowed.address))
            refuse("\"gatewayAddress\" is not the address the login reached.");
        const json &dns = member(j, "dns");
        if (!dns.is_array() || dns.size() > 3)
            refuse("\"dns\" is not a list of at most three addresses.");
        for (const auto &d : dns) {
            unsigned char buf[16];
            // The type test comes first because get_ref throws the library's own exception, not
            // Failure, on a value that is no string.
            if (!d.is_string() || d.get_ref<const std::string &>().size() > 64 ||
                (inet_pton(AF_INET, d.get_ref<const std::string &>().c_str(), buf) != 1 &&
                 inet_pton(AF_INET6, d.get_ref<const std::string &>().c_str(), buf) != 1))
                refuse("\"dns\" holds something other than an address.");
            p.dnsServers.push_back(d.get<std::string>());
        }
        p.domain = text(j, "domain", 1024);
        if (!hostNameText(p.domain))
            refuse("\"domain\" holds characters that are not in host names.");
        m.kind = Message::Kind::Configure;
        m_configured = true;
    } else if (type == "status") {
        onlyMembers(j, {"type", "state", "transport", "cipher", "bytesSent", "bytesReceived", "packetsSent", "packetsReceived"});
        ChildStatus &s = m.status;
        s.state = text(j, "state", 16);
        if (s.state != "connected" && s.state != "reconnecting")
            refuse("\"state\" is neither connected nor reconnecting.");
        s.transport = text(j, "transport", 8);
        if (s.transport != "DTLS" && s.transport != "TLS" && !s.transport.empty())
            refuse("\"transport\" is neither DTLS nor TLS.");
        s.cipher = text(j, "cipher", 128);
        s.bytesSent = counter(j, "bytesSent");
        s.bytesReceived = counter(j, "bytesReceived");
        s.packetsSent = counter(j, "packetsSent");
        s.packetsReceived = counter(j, "packetsReceived");
        m.kind = Message::Kind::Status;
    } else if (type == "closing") {
        onlyMembers(j, {"type", "text"});
        m.closing = text(j, "text", kClosingMax);
        m.kind = Message::Kind::Closing;
        m_closed = true;
    } else {
        refuse("unknown type.");
    }
    return m;
}

// The text must not be empty, since receiveMessage() reads a length of zero as the other side's
// end. The kernel gives the receiver its own descriptor, so `fd` stays open here and remains the
// caller's to close.
bool sendMessage(int socket, std::string_view text, int fd)
{
    iovec iov{const_cast<char *>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    while ((n = sendmsg(socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == ssize_t(text.size());
}

std::optional<Received> receiveMessage(int socket, size_t max, int *fd)
{
    if (fd)
        *fd = -1;
    // The spare byte exposes an overlong message: with `max` 8192, a datagram of 8192 bytes fits,
    // while one of 8193 gives n > max.
    std::string buf(max + 1, '\0');
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // Descriptors arrive already marked close-on-exec, leaving no moment in which a program
    // started by another thread could inherit them.
    while ((n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // Errors other than an interruption also end up here, so the caller cannot tell them from a
    // closed peer.
    if (n <= 0)
        return std::nullopt; // SOCK_SEQPACKET: 0 is the other side's end
    Received r;
    bool foreign = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            // A descriptor is kept only when asked for, alone in its control message and the first
            // one. Any other is closed at once, since it is already open in this process and would
            // leak.
            if (fd && *fd < 0 && count == 1) {
                *fd = got;
            } else {
                ::close(got);
                foreign = true;
            }
        }
    }
    // A descriptor stored earlier is closed as well, so a rejected message never leaves the caller
    // owning one.
    if (foreign || size_t(n) > max) {
        if (fd && *fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
        r.oversized = true;
        return r;
    }
    buf.resize(size_t(n));
    r.text = std::move(buf);
    return r;
}

} // namespace tessaway::corlith

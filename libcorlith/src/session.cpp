// The session's frame: its request and closing message, libopenconnect's handle and command
// pipe, the status board, and the progress and statistics callbacks both steps share. The steps
// themselves are in login.cpp and tunnel.cpp.
#include "session.h"

#include "dns.h"
#include "log.h"
#include "sessiontext.h"
#include "tun.h"
#include "tunnelnetwork.h"
#include "utf8.h"
#include "wipe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openconnect.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <utility>

namespace tessaway::corlith {

namespace {

constexpr const char *kVersion = "Tessaway libcorlith 0.1";

const char *reportedOs(const std::string &deviceType)
{
    const std::string t = lower(deviceType);
    if (t == "windows" || t == "win")
        return "win";
    if (t == "mac" || t == "macos" || t == "darwin")
        return "mac-intel";
    if (t == "android")
        return "android";
    if (t == "ios")
        return "apple-ios";
    return "linux-64";
}

} // namespace

std::string nowIso()
{
    const time_t t = time(nullptr);
    tm u{};
    gmtime_r(&t, &u);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
    return buf;
}

std::string StatusBoard::json() const
{
    nlohmann::ordered_json j;
    std::lock_guard lock(mutex);
    j["state"] = state;
    j["gateway"] = gateway;
    j["gatewayAddress"] = gatewayAddress;
    j["device"] = device;
    j["tunnelAddress"] = tunnelAddress;
    j["transport"] = transport;
    j["cipher"] = cipher;
    j["connectedSince"] = connectedSince;
    j["routes"] = routes;
    j["dns"] = dns;
    j["Stat"] = {{"bytesSent", bytesSent}, {"bytesReceived", bytesReceived},
                 {"packetsSent", packetsSent}, {"packetsReceived", packetsReceived}};
    // Gateways fill some of these fields (DNS servers among them) with bytes of their choice:
    // anything that is not UTF-8 is replaced, so the report is always valid (and dump() does not
    // throw).
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Session::Session() : m_board(std::make_shared<StatusBoard>()) {}

Session::~Session()
{
    {
        std::lock_guard lock(m_line.mutex);
        m_line.fd = -1;
    }
    m_network.reset();
    if (m_vpn) {
        openconnect_clear_cookie(m_vpn);
        openconnect_vpninfo_free(m_vpn);
    }
    if (m_certFd >= 0)
        close(m_certFd);
    if (m_caFd >= 0)
        close(m_caFd);
    m_tunnel.wipeSecrets();
    for (auto *s : {&m_req.password, &m_req.secretKey, &m_req.certificate, &m_req.tokenSecret})
        wipe(*s);
    for (auto &s : m_secrets)
        wipe(s);
}

void Session::CommandLine::send(char cmd)
{
    if (fd >= 0)
        (void)!write(fd, &cmd, 1);
}

bool Session::cancel()
{
    // Only the first cancel acts: the application repeats its disconnect until vpnConnect has
    // returned, and a repeat must queue no more commands.
    if (m_cancelled.exchange(true))
        return false;
    std::lock_guard lock(m_line.mutex);
    if (m_line.loggingIn) {
        // Cutting the login short can leave a session at the gateway that this client never
        // hears of (its final answer is lost). The login's grace watch lets it finish, and the
        // connection thread then logs that session off; the watch cuts it only when it hangs.
        m_line.cancelHeld = true;
        m_line.changed.notify_all();
        return true;
    }
    m_line.send(OC_CMD_CANCEL);
    {
        std::lock_guard wait(m_reconnect.mutex); // a tunnel paused for sleep ends now
    }
    m_reconnect.changed.notify_all();
    return true;
}

void Session::requestStats()
{
    std::lock_guard lock(m_line.mutex);
    m_line.send(OC_CMD_STATS);
}

void Session::fail(const std::string &message)
{
    if (m_failure.empty())
        m_failure = message;
}

std::string Session::failureOr(const std::string &fallback) const
{
    return m_failure.empty() ? fallback : m_failure;
}

void Session::prepare(const char *requestText)
{
    // Log settings first, so that a request that fails its checks is still logged.
    {
        auto j = nlohmann::json::parse(requestText ? requestText : "", nullptr, false);
        if (j.is_object()) {
            const auto text = [&j](const char *k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
            Log::configure(parseLogLevel(text("logLevel")), text("logPath"));
        }
        wipeStrings(j);
    }
    // The request is the engine's (vpnConnect frees it): its secrets are not left in it for
    // the life of the connection, also when it is refused.
    {
        struct WipeRequest {
            const char *text;
            ~WipeRequest()
            {
                if (text)
                    OPENSSL_cleanse(const_cast<char *>(text), std::strlen(text));
            }
        } wipeRequest{requestText};
        m_req = parseRequest(requestText);
    }
    for (const auto *s : {&m_req.password, &m_req.secretKey, &m_req.certificate, &m_req.tokenSecret})
        if (s->has_value())
            m_secrets.push_back(**s);
    // What the tunnel takes over from the profile; the login adds where it ended and the cookie.
    m_tunnel.logLevel = m_req.logLevel;
    m_tunnel.gateway = m_req.host;
    m_tunnel.protocol = m_req.protocol;
    m_tunnel.noDtls = m_req.noDtls;
    m_tunnel.ciscoCompat = m_req.ciscoCompat;
    m_tunnel.routes = m_req.routes;
    m_tunnel.computerName = m_req.computerName;
    m_tunnel.deviceType = m_req.deviceType;
    m_tunnel.platformVersion = m_req.platformVersion;
    m_tunnel.uniqueId = m_req.uniqueId;
    std::lock_guard lock(m_board->mutex);
    m_board->gateway = m_req.host;
}

std::string Session::finish(std::string result)
{
    if (m_network)
        m_network->close(); // the system's DNS and routes as they were
    releaseRoutes();
    {
        std::lock_guard lock(m_board->mutex);
        m_board->state = "disconnected";
    }
    if (m_cancelled && result.empty())
        logf(LogLevel::Info, "Disconnected from %s", m_tunnel.gateway.c_str());
    else if (!result.empty())
        logf(LogLevel::Error, "Connection to %s ended: %s", m_tunnel.gateway.c_str(), redact(result, m_secrets).c_str());
    // The closing message quotes libopenconnect's errors, which carry raw bytes from the gateway;
    // the application reads it as strict UTF-8.
    return validUtf8(result);
}

namespace {

// Runs a step; what it throws becomes its closing message.
template <typename Step>
std::string closingOf(Step step)
{
    try {
        return step();
    } catch (const Failure &f) {
        return f.what();
    } catch (const std::exception &e) {
        return std::string("The connection failed: ") + e.what();
    }
}

} // namespace

void Session::takeBackLeftovers()
{
    SystemDns::restoreLeftover();
    TunDevice::takeBackLeftovers();
}

std::string Session::run(const char *requestText)
{
    // The tests' way to a short reconnect bound: the environment of this process, which runs
    // the whole connection (never a service's, which takes its own option).
    if (const char *bound = std::getenv("CORLITH_RECONNECT_BOUND_SECONDS"); bound && std::atoi(bound) > 0)
        m_bound = std::chrono::seconds(std::min(std::atoi(bound), 3600));
    takeBackLeftovers();
    return finish(closingOf([&] {
        prepare(requestText);
        if (auto end = loginStep())
            return *end;
        return tunnelStep();
    }));
}

std::optional<TunnelRequest> Session::logIn(const char *requestText, std::string &closing)
{
    bool loggedIn = false;
    closing = closingOf([&] {
        prepare(requestText);
        if (auto end = loginStep())
            return *end;
        loggedIn = true;
        return std::string();
    });
    if (loggedIn)
        return std::exchange(m_tunnel, TunnelRequest{});
    closing = finish(closing);
    return std::nullopt;
}

void Session::setNetwork(std::unique_ptr<TunnelNetwork> network)
{
    m_network = std::move(network);
    m_ownNetwork = false;
}

std::string Session::runTunnel(std::string_view tunnelRequestText)
{
    if (m_ownNetwork)
        takeBackLeftovers();
    return finish(closingOf([&] {
        m_tunnel = parseTunnelRequest(tunnelRequestText);
        m_secrets.push_back(m_tunnel.cookie);
        {
            std::lock_guard lock(m_board->mutex);
            m_board->gateway = m_tunnel.gateway;
        }
        return tunnelStep();
    }));
}

openconnect_info *Session::newVpn()
{
    const std::string agent = m_tunnel.ciscoCompat ? "AnyConnect Linux_64 4.10.07061" : kVersion;
    return openconnect_vpninfo_new(agent.c_str(), &Session::onValidatePeerCert, nullptr, &Session::onAuthForm,
                                   &Session::onProgress, this);
}

// Opens m_vpn with its command pipe, which cancel() and requestStats() reach from now on.
void Session::openVpn()
{
    m_vpn = newVpn();
    if (!m_vpn)
        throw Failure("The engine is out of memory.");
    const int fd = openconnect_setup_cmd_pipe(m_vpn);
    if (fd < 0)
        throw Failure("The engine cannot set up its command pipe.");
    std::lock_guard lock(m_line.mutex);
    m_line.fd = fd;
}

void Session::closeVpn()
{
    {
        std::lock_guard lock(m_line.mutex);
        m_line.fd = -1;
    }
    if (m_vpn) {
        openconnect_clear_cookie(m_vpn);
        openconnect_vpninfo_free(m_vpn);
        m_vpn = nullptr;
    }
}

void Session::configureCommon(openconnect_info *vpn, const std::string &url)
{
    openconnect_set_loglevel(vpn, Log::enabled(LogLevel::Trace)   ? PRG_TRACE
                                  : Log::enabled(LogLevel::Debug) ? PRG_DEBUG
                                  : Log::enabled(LogLevel::Info)  ? PRG_INFO
                                                                  : PRG_ERR);
    if (openconnect_set_protocol(vpn, m_tunnel.protocol.c_str()) != 0)
        throw Failure("The gateway protocol \"" + m_tunnel.protocol + "\" is not available in libopenconnect.");
    if (openconnect_parse_url(vpn, url.c_str()) != 0)
        throw Failure("The gateway address \"" + url + "\" is not valid.");
    openconnect_set_reported_os(vpn, reportedOs(m_tunnel.deviceType));
    if (!m_tunnel.computerName.empty())
        openconnect_set_localname(vpn, m_tunnel.computerName.c_str());
    if (m_tunnel.platformVersion || m_tunnel.uniqueId)
        openconnect_set_mobile_info(vpn, m_tunnel.platformVersion.value_or("").c_str(),
                                    m_tunnel.deviceType.c_str(), m_tunnel.uniqueId.value_or("").c_str());
    if (m_tunnel.ciscoCompat)
        openconnect_set_version_string(vpn, "4.10.07061");
    // IPv6 inside the tunnel is not configured by this engine yet.
    openconnect_disable_ipv6(vpn);
    openconnect_set_stats_handler(vpn, &Session::onStats);
    openconnect_set_reconnected_handler(vpn, &Session::onReconnected);
}

void Session::refreshTransport()
{
    const char *dtls = openconnect_get_dtls_cipher(m_vpn);
    const char *tls = openconnect_get_cstp_cipher(m_vpn);
    std::lock_guard lock(m_board->mutex);
    m_board->transport = dtls ? "DTLS" : "TLS";
    m_board->cipher = dtls ? dtls : (tls ? tls : "");
}

void Session::onProgress(void *self, int level, const char *fmt, ...)
{
    auto *s = static_cast<Session *>(self);
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string msg = redact(buf, s->m_secrets);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    if (!s->m_tunnelMode)
        s->noticeLoginProgress(level, msg);
    if (level == PRG_ERR) {
        s->m_lastError = msg;
        if (contains(msg, "basic authentication"))
            s->m_sawBasicAuth = true;
    }
    // A lost DTLS channel only moves the traffic to TLS; the connection is reconnecting when
    // the TLS channel is lost (dead peer, broken socket) and libopenconnect retries it.
    // Once the main loop runs, a new TLS negotiation is always a reconnection.
    const bool dtlsOnly = msg.rfind("DTLS", 0) == 0;
    const bool running = [s] {
        std::lock_guard lock(s->m_reconnect.mutex);
        return s->m_reconnect.running;
    }();
    if (!dtlsOnly && (contains(msg, "dead peer") || contains(msg, "expect disconnect") || contains(msg, "reconnecting") ||
                      contains(msg, "rehandshake failed") || contains(msg, "remaining timeout") ||
                      contains(msg, "closed uncleanly") || contains(msg, "read error on ssl session") ||
                      (running && contains(msg, "ssl negotiation with")))) {
        const bool up = [s] {
            std::lock_guard lock(s->m_board->mutex);
            return s->m_board->state == "connected";
        }();
        if (up)
            s->enterState("reconnecting");
    }
    // A new attempt's TCP connect, its TLS handshake (the gateway reached on the path the attempt
    // took), or its failure.
    if (running && !dtlsOnly) {
        const bool attempt = contains(msg, "attempting to connect");
        const bool handshake = contains(msg, "ssl negotiation with");
        if (attempt || handshake || level == PRG_ERR) {
            std::lock_guard lock(s->m_reconnect.mutex);
            s->m_reconnect.negotiating = handshake;
        }
    }
    s->noticeDpd(msg);
    if (dtlsOnly || contains(msg, "established dtls") || contains(msg, "dtls connected"))
        s->refreshTransport();
    const LogLevel l = level == PRG_ERR ? LogLevel::Warn : level == PRG_INFO ? LogLevel::Info
                                                      : level == PRG_DEBUG ? LogLevel::Debug
                                                                           : LogLevel::Trace;
    if (Log::enabled(l))
        Log::write(l, "openconnect: " + msg);
}

void Session::onStats(void *self, const oc_stats *stats)
{
    auto *s = static_cast<Session *>(self);
    {
        std::lock_guard lock(s->m_board->mutex);
        auto &b = *s->m_board;
        b.bytesSent = std::max(b.bytesSent, uint64_t(stats->tx_bytes));
        b.bytesReceived = std::max(b.bytesReceived, uint64_t(stats->rx_bytes));
        b.packetsSent = std::max(b.packetsSent, uint64_t(stats->tx_pkts));
        b.packetsReceived = std::max(b.packetsReceived, uint64_t(stats->rx_pkts));
    }
    s->refreshTransport();
}

} // namespace tessaway::corlith

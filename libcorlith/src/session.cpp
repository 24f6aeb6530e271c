#include "session.h"

#include "appnotice.h"
#include "claim.h"
#include "dns.h"
#include "log.h"
#include "tun.h"
#include "tunnelnetwork.h"
#include "utf8.h"
#include "wipe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openconnect.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <netdb.h>
#include <utility>

namespace tessaway::corlith {

namespace {

constexpr const char *kVersion = "Tessaway libcorlith 0.1";
constexpr int kLoginGraceMs = 2000;
// Longest the connection thread waits for the session bus when it tells the application that
// the tunnel is up (commands such as a disconnect wait meanwhile).
constexpr int kAppNoticeTimeoutMs = 500;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool contains(const std::string &haystack, const char *needle)
{
    return lower(haystack).find(needle) != std::string::npos;
}

std::string sha1Hex(const unsigned char *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(data, len, md, &mdLen, EVP_sha1(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < mdLen; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string withColons(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i)
            out += ':';
        out += hex.substr(i, 2);
    }
    for (auto &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Secrets handed to libopenconnect as files live in anonymous memory, never on disk.
int memoryFile(const char *name, const std::string &bytes)
{
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        off += size_t(n);
    }
    return fd;
}

std::string fdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::optional<std::string> base64Decode(std::string text)
{
    const WipeOnExit wipeText{text};
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0) {
        wipe(out);
        return std::nullopt;
    }
    size_t len = size_t(n);
    if (text.size() >= 1 && text.back() == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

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

// "10.1.0.0/255.255.0.0" or "10.1.0.0/16" as sent by gateways.
std::optional<Ipv4Route> splitRoute(const char *text)
{
    std::string s = text;
    const auto slash = s.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string mask = s.substr(slash + 1);
    in_addr m{};
    if (mask.find('.') != std::string::npos) {
        if (inet_pton(AF_INET, mask.c_str(), &m) != 1)
            return std::nullopt;
        const int prefix = __builtin_popcount(ntohl(m.s_addr));
        s = s.substr(0, slash) + "/" + std::to_string(prefix);
    }
    try {
        auto r = parseRoutes(s);
        if (r.size() == 1)
            return r.front();
    } catch (const Failure &) {
    }
    return std::nullopt;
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
    for (auto *s : {&m_req.password, &m_req.secretKey, &m_req.certificate})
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
    return true;
}

// Runs libopenconnect's login. Meanwhile a watch on a second thread acts for cancel(): a cancel
// that arrives during the login gets kLoginGraceMs for the login to end by itself before the
// watch passes it to libopenconnect. The watch ends as soon as the login does and is joined
// here, so nothing of it outlives the login.
int Session::login()
{
    struct Watch {
        CommandLine &line;
        std::thread thread;
        explicit Watch(CommandLine &l) : line(l)
        {
            {
                std::lock_guard lock(line.mutex);
                line.loggingIn = true;
            }
            try {
                thread = std::thread([this] { run(); });
            } catch (...) {
                end();
                throw;
            }
        }
        ~Watch()
        {
            end();
            if (thread.joinable())
                thread.join();
        }
        void end()
        {
            std::lock_guard lock(line.mutex);
            line.loggingIn = false;
            line.changed.notify_all();
        }
        void run()
        {
            std::unique_lock lock(line.mutex);
            line.changed.wait(lock, [this] { return !line.loggingIn || line.cancelHeld; });
            if (!line.loggingIn)
                return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginGraceMs);
            if (line.changed.wait_until(lock, deadline, [this] { return !line.loggingIn; }))
                return;
            line.send(OC_CMD_CANCEL);
            lock.unlock();
            logf(LogLevel::Info, "The login did not end within %d ms of the disconnect; cutting it short", kLoginGraceMs);
        }
    } watch(m_line);
    return openconnect_obtain_cookie(m_vpn);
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
    for (const auto *s : {&m_req.password, &m_req.secretKey, &m_req.certificate})
        if (s->has_value())
            m_secrets.push_back(**s);
    // What the tunnel takes over from the profile; the login adds where it ended and the cookie.
    m_tunnel.logLevel = m_req.logLevel;
    m_tunnel.gateway = m_req.host;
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
    if (openconnect_set_protocol(vpn, "anyconnect") != 0)
        throw Failure("The AnyConnect protocol is not available in libopenconnect.");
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

void Session::configureLogin()
{
    configureCommon(m_vpn, m_req.host);
    if (m_req.serverCert) {
        // With a pin, only the pin decides: libopenconnect asks us about the certificate only
        // when its own verification fails, so nothing may be trusted by default.
        openconnect_set_system_trust(m_vpn, 0);
    } else if (m_req.caCert) {
        if (m_caFd < 0)
            m_caFd = memoryFile("corlith-ca", *m_req.caCert);
        if (m_caFd < 0 || openconnect_set_cafile(m_vpn, fdPath(m_caFd).c_str()) != 0)
            throw Failure("The CA certificate of the profile cannot be used.");
    }
    if (m_req.certificate) {
        const std::string name = m_req.certKey.value_or("the client certificate");
        if (m_certFd < 0) {
            auto der = base64Decode(*m_req.certificate);
            if (!der)
                throw Failure("The client certificate " + name + " is not valid Base64.");
            m_certFd = memoryFile("corlith-cert", *der);
            wipe(der);
        }
        if (m_certFd < 0 || openconnect_set_client_cert(m_vpn, fdPath(m_certFd).c_str(), nullptr) != 0)
            throw Failure("The client certificate " + name + " cannot be used.");
    }
}

// The tunnel trusts exactly the certificate the login verified (nothing by default, so that
// libopenconnect asks validatePeerCert about every certificate), reaches exactly the address
// the login reached (no name is looked up) and logs in with the cookie alone.
void Session::configureTunnel(openconnect_info *vpn)
{
    configureCommon(vpn, m_tunnel.url);
    openconnect_set_system_trust(vpn, 0);
    openconnect_override_getaddrinfo(vpn, &Session::onResolve);
    if (openconnect_set_cookie(vpn, m_tunnel.cookie.c_str()) != 0)
        throw Failure("The engine is out of memory.");
}

int Session::onResolve(void *self, const char *, const char *service, const addrinfo *hints, addrinfo **res)
{
    auto *s = static_cast<Session *>(self);
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    numeric.ai_flags &= ~AI_CANONNAME;
    return getaddrinfo(s->m_tunnel.address.c_str(), service, &numeric, res);
}

std::string Session::obtainCookieFailure() const
{
    if (!m_failure.empty())
        return m_failure;
    // ocserv answers a rejected login with 401, which libopenconnect reports as a refused
    // "Basic authentication".
    if (m_sawBasicAuth || contains(m_lastError, "401"))
        return m_otpSent ? "The gateway rejected the one-time password." : "The gateway rejected the user name or password.";
    const std::string e = m_lastError;
    if (contains(e, "failed to connect") || contains(e, "failed to open https") || contains(e, "resolve") ||
        contains(e, "connection refused") || contains(e, "no route"))
        return "The gateway " + m_req.host + " cannot be reached" + (e.empty() ? "." : " (" + e + ").");
    if (contains(e, "certificate") && m_req.certificate)
        return "The client certificate " + m_req.certKey.value_or("") + " was not accepted (" + e + ").";
    if (!e.empty())
        return "The login at " + m_req.host + " failed (" + e + ").";
    return "The login at " + m_req.host + " failed.";
}

// The login: from the connect request to the session cookie, with every secret of the user
// (password, one-time password, client certificate) and the gateway certificate's checks. On
// success m_tunnel holds all the tunnel needs and the login's libopenconnect is gone; otherwise
// the closing message.
std::optional<std::string> Session::loginStep()
{
    logf(LogLevel::Info, "Connecting to %s (DTLS %s)", m_req.host.c_str(), m_req.noDtls ? "off" : "on");
    m_tunnelMode = false;
    openVpn();
    // A cancel that came before the pipe existed is seen here; later ones reach libopenconnect
    // (one that comes before the login starts ends it at once, before it reaches the gateway).
    if (cancelled())
        return "";
    configureLogin();

    const int authRc = login();
    const bool gotCookie = takeCookie();
    if (authRc != 0 || !gotCookie) {
        closeVpn();
        if (cancelled()) {
            if (gotCookie)
                logOffCookie();
            return "";
        }
        return authRc != 0 ? obtainCookieFailure() : "The login at " + m_req.host + " gave no session cookie.";
    }
    closeVpn();
    if (cancelled()) {
        logOffCookie();
        return "";
    }
    logf(LogLevel::Debug, "Logged in at %s; the tunnel goes to %s (%s), certificate %s", m_req.host.c_str(),
         m_tunnel.url.c_str(), m_tunnel.address.c_str(), m_tunnel.serverCert.c_str());
    return std::nullopt;
}

// Moves what the login obtained (cookie, connect URL, address, certificate hash) into m_tunnel.
bool Session::takeCookie()
{
    const char *cookie = openconnect_get_cookie(m_vpn);
    const char *url = openconnect_get_connect_url(m_vpn);
    const char *address = openconnect_get_hostname(m_vpn);
    const char *hash = openconnect_get_peer_cert_hash(m_vpn);
    if (!cookie || !*cookie || !url || !address || !hash)
        return false;
    m_tunnel.cookie = cookie;
    m_secrets.emplace_back(cookie);
    m_tunnel.url = url;
    m_tunnel.address = address;
    // An IPv6 literal comes in its URL form, [2001:db8::1].
    if (m_tunnel.address.size() > 2 && m_tunnel.address.front() == '[' && m_tunnel.address.back() == ']')
        m_tunnel.address = m_tunnel.address.substr(1, m_tunnel.address.size() - 2);
    m_tunnel.serverCert = hash;
    return true;
}

// The tunnel, from m_tunnel alone: the cookie opens it at the gateway, whose certificate must be
// the one the login verified.
std::string Session::tunnelStep()
{
    m_tunnelMode = true;
    openVpn();
    configureTunnel(m_vpn);
    if (cancelled()) {
        closeVpn();
        logOffCookie();
        return "";
    }
    if (openconnect_make_cstp_connection(m_vpn) != 0) {
        closeVpn();
        if (cancelled()) {
            logOffCookie();
            return "";
        }
        return failureOr("The gateway " + m_tunnel.gateway + " accepted the login but refused the tunnel" +
                         (m_lastError.empty() ? "." : " (" + m_lastError + ")."));
    }
    if (!m_tunnel.noDtls && openconnect_setup_dtls(m_vpn, 60) != 0)
        logf(LogLevel::Warn, "DTLS is unavailable; the tunnel runs over TLS only");
    else if (m_tunnel.noDtls)
        openconnect_disable_dtls(m_vpn);

    const oc_ip_info *ip = nullptr;
    openconnect_get_ip_info(m_vpn, &ip, nullptr, nullptr);
    if (!ip || !ip->addr) {
        // Close the session at the gateway before giving up.
        cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
        return "The gateway gave this client no IPv4 address.";
    }

    std::vector<Ipv4Route> routes = m_tunnel.routes;
    for (auto *s = ip->split_includes; s; s = s->next)
        if (auto r = splitRoute(s->route))
            routes.push_back(*r);
    std::string routeText;
    for (const auto &r : routes)
        routeText += (routeText.empty() ? "" : ", ") + r.text();
    const std::string gatewayAddress = ip->gateway_addr ? ip->gateway_addr : "";

    std::string busy;
    if (!takeRoutes(busy)) {
        if (!busy.empty())
            cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN); // the cancel pending logs off
        return busy;
    }
    NetworkPlan plan;
    plan.address = ip->addr;
    plan.netmask = ip->netmask ? ip->netmask : "";
    plan.mtu = ip->mtu;
    plan.routes = routes;
    plan.gatewayAddress = gatewayAddress;
    for (const char *d : ip->dns)
        if (d)
            plan.dnsServers.emplace_back(d);
    plan.domain = ip->domain ? ip->domain : "";
    if (!m_network)
        m_network = std::make_unique<LocalNetwork>();
    NetworkSetup setup;
    try {
        setup = m_network->configure(plan);
    } catch (const Failure &) {
        cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
        throw;
    }
    const std::string &dns = setup.dns;

    if (openconnect_setup_tun_fd(m_vpn, setup.fd) != 0) {
        cancel();
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
        return "The tunnel device is unavailable: libopenconnect refused it.";
    }

    {
        std::lock_guard lock(m_board->mutex);
        m_board->state = "connected";
        m_board->gatewayAddress = gatewayAddress;
        m_board->device = setup.device;
        m_board->tunnelAddress = std::string(ip->addr) + (ip->netmask ? std::string("/") + ip->netmask : "");
        m_board->connectedSince = nowIso();
        m_board->routes = routes.empty() ? "all traffic" : routeText;
        m_board->dns = dns;
    }
    refreshTransport();
    logf(LogLevel::Info, "Connected to %s as %s on %s", m_tunnel.gateway.c_str(), ip->addr, setup.device.c_str());
    if (m_onConnected)
        m_onConnected();
    // Once per session: the application learns of the tunnel here and of its end from
    // vpnConnect's return. A reconnection tells it nothing new (the tunnel was never reported
    // down), so it is not told again then.
    if (m_tellApplication && !cancelled()) {
        const AppNotice notice = tellApplicationConnected(kAppNoticeTimeoutMs);
        if (notice.delivered)
            logf(LogLevel::Info, "Told the application that the tunnel is up");
        else
            logf(LogLevel::Info, "The application was not told that the tunnel is up: %s", notice.reason.c_str());
    }

    const int rc = openconnect_mainloop(m_vpn, 300, RECONNECT_INTERVAL_MIN);
    if (cancelled())
        return "";
    logf(LogLevel::Info, "Main loop ended (%d)", rc);
    if (rc == -EPERM)
        return "The gateway no longer accepts this session; log in again.";
    if (rc == -ETIMEDOUT)
        return "The connection to " + m_tunnel.gateway + " was lost and could not be restored.";
    return "The gateway ended the session" + (m_lastError.empty() ? "." : " (" + m_lastError + ").");
}

LocalNetwork::LocalNetwork() = default;

LocalNetwork::~LocalNetwork()
{
    close();
}

void LocalNetwork::close()
{
    m_dns.reset(); // the system's DNS as it was
    if (m_tun)
        m_tun->close();
}

// The device, its routes and the DNS, set up by this process.
NetworkSetup LocalNetwork::configure(const NetworkPlan &plan)
{
    const auto &routes = plan.routes;
    const auto &gatewayAddress = plan.gatewayAddress;
    m_tun = std::make_unique<TunDevice>();
    m_tun->open();
    m_tun->configure(plan.address, plan.netmask, plan.mtu);
    m_tun->addRoutes(routes, gatewayAddress);

    std::string dns;
    const std::vector<std::string> &servers = plan.dnsServers;
    if (servers.empty()) {
        dns = "none offered";
    } else {
        // Left alone, lookups would go to the local network's servers, outside the tunnel.
        m_dns = std::make_unique<SystemDns>();
        dns = m_dns->apply(m_tun->name(), servers, splitDomains(plan.domain), m_tun->isFull());
    }
    return NetworkSetup{m_tun->fd(), m_tun->name(), dns};
}

// The login went through but the connection was cancelled before its tunnel ran: the gateway
// still holds a session for the cookie. Open the tunnel with the cookie and cancel it at once,
// which logs the session off, so that a quick disconnect leaves nothing behind. Called with the
// session's own libopenconnect closed.
void Session::logOffCookie()
{
    if (m_tunnel.cookie.empty())
        return;
    logf(LogLevel::Debug, "Logging off the session the cancelled login left at the gateway");
    m_tunnelMode = true;
    m_vpn = newVpn(); // validatePeerCert reads the certificate from m_vpn
    const int fd = m_vpn ? openconnect_setup_cmd_pipe(m_vpn) : -1;
    bool ok = fd >= 0;
    if (ok) {
        try {
            configureTunnel(m_vpn);
        } catch (const Failure &) {
            ok = false;
        }
    }
    if (ok && openconnect_make_cstp_connection(m_vpn) == 0) {
        const char cmd = OC_CMD_CANCEL;
        (void)!write(fd, &cmd, 1);
        openconnect_mainloop(m_vpn, 0, RECONNECT_INTERVAL_MIN);
    } else {
        logf(LogLevel::Warn, "The session left at the gateway could not be logged off");
    }
    if (m_vpn) {
        openconnect_clear_cookie(m_vpn);
        openconnect_vpninfo_free(m_vpn);
    }
    m_vpn = nullptr;
}

// Waits until no other connection holds the system's routes (one being ended takes them back
// as it closes its device) and takes them with the tunnel claim; false when this connection is
// cancelled meanwhile, or (with `busy` set) when another process's tunnel keeps the claim.
bool Session::takeRoutes(std::string &busy)
{
    if (!m_ownNetwork) {
        // The system service owns this tunnel's network (and its claim); nothing to take here.
        return true;
    }
    if (!takeSystemRoutes([this] { return cancelled(); }, busy))
        return false;
    m_ownsRoutes = true;
    return true;
}

void Session::releaseRoutes()
{
    if (!m_ownsRoutes)
        return;
    m_ownsRoutes = false;
    releaseSystemRoutes();
}

void Session::refreshTransport()
{
    const char *dtls = openconnect_get_dtls_cipher(m_vpn);
    const char *tls = openconnect_get_cstp_cipher(m_vpn);
    std::lock_guard lock(m_board->mutex);
    m_board->transport = dtls ? "DTLS" : "TLS";
    m_board->cipher = dtls ? dtls : (tls ? tls : "");
}

int Session::onValidatePeerCert(void *self, const char *reason)
{
    return static_cast<Session *>(self)->validatePeerCert(reason);
}

int Session::validatePeerCert(const char *reason)
{
    unsigned char *der = nullptr;
    const int len = openconnect_get_peer_cert_DER(m_vpn, &der);
    if (len <= 0 || !der) {
        fail("The server certificate of " + m_tunnel.gateway + " cannot be read.");
        return -1;
    }
    const std::string sha1 = sha1Hex(der, size_t(len));
    openconnect_free_cert_info(m_vpn, der);
    const char *spkiHash = openconnect_get_peer_cert_hash(m_vpn);
    const std::string spki = spkiHash ? spkiHash : "";
    const std::string ident = "SHA-1 " + withColons(sha1) + (spki.empty() ? "" : ", " + spki);

    if (m_tunnelMode) {
        if (openconnect_check_peer_cert_hash(m_vpn, m_tunnel.serverCert.c_str()) == 0) {
            logf(LogLevel::Debug, "Server certificate is the one verified at the login (%s)", ident.c_str());
            return 0;
        }
        fail("The server certificate of " + m_tunnel.gateway + " is not the one verified at the login: the server's is " +
             ident + ".");
        return -1;
    }

    if (m_req.serverCert) {
        const auto &pin = *m_req.serverCert;
        const bool match = pin.kind == CertPin::Kind::Sha1 ? pin.value == sha1 : pin.value == spki;
        if (match) {
            logf(LogLevel::Info, "Server certificate matches the pin (%s)", ident.c_str());
            return 0;
        }
        fail("The server certificate of " + m_req.host + " does not match the pinned certificate: the server's is " +
             ident + ".");
        return -1;
    }
    if (m_req.insecureSkipVerify) {
        logf(LogLevel::Warn, "Accepting an unverified server certificate (%s): %s", ident.c_str(), reason ? reason : "");
        return 0;
    }
    fail("The server certificate of " + m_req.host + " is not trusted (" + (reason ? reason : "unknown reason") +
         "); its " + ident + ".");
    return -1;
}

int Session::onAuthForm(void *self, oc_auth_form *form)
{
    return static_cast<Session *>(self)->handleForm(form);
}

int Session::handleForm(oc_auth_form *form)
{
    if (++m_forms > 12) {
        fail("The login at " + m_req.host + " does not come to an end.");
        return OC_FORM_RESULT_CANCELLED;
    }
    const std::string authId = form->auth_id ? form->auth_id : "";
    const std::string message = form->message ? form->message : "";
    logf(LogLevel::Debug, "Login form \"%s\": %s%s%s", authId.c_str(), message.c_str(), form->error ? " / " : "",
         form->error ? form->error : "");

    // libopenconnect asks for the passphrase of an encrypted client certificate through a form.
    if (authId.rfind("openconnect_", 0) == 0) {
        if (++m_passphraseAsks == 1 && m_req.password) {
            for (auto *o = form->opts; o; o = o->next)
                if (o->type == OC_FORM_OPT_PASSWORD || o->type == OC_FORM_OPT_TEXT)
                    openconnect_set_option_value(o, m_req.password->c_str());
            return OC_FORM_RESULT_OK;
        }
        fail("The client certificate " + m_req.certKey.value_or("") +
             " cannot be opened: it is protected by a passphrase that is neither empty nor the account password.");
        return OC_FORM_RESULT_CANCELLED;
    }

    if (form->error && (m_passwordSent || m_otpSent)) {
        fail(m_otpSent ? "The gateway rejected the one-time password." : "The gateway rejected the user name or password.");
        return OC_FORM_RESULT_CANCELLED;
    }

    if (m_req.group && form->authgroup_opt && !m_groupChosen) {
        auto *sel = form->authgroup_opt;
        int found = -1;
        for (int pass = 0; pass < 2 && found < 0; ++pass)
            for (int i = 0; i < sel->nr_choices && found < 0; ++i) {
                const oc_choice *c = sel->choices[i];
                for (const char *cand : {c->name, c->label}) {
                    if (!cand)
                        continue;
                    if (pass == 0 ? *m_req.group == cand : lower(*m_req.group) == lower(cand)) {
                        found = i;
                        break;
                    }
                }
            }
        if (found < 0) {
            std::string offered;
            for (int i = 0; i < sel->nr_choices; ++i)
                offered += std::string(i ? ", " : "") + (sel->choices[i]->label ? sel->choices[i]->label : sel->choices[i]->name);
            fail("The gateway offers no group \"" + *m_req.group + "\" (it offers: " + offered + ").");
            return OC_FORM_RESULT_CANCELLED;
        }
        m_groupChosen = true;
        if (form->authgroup_selection != found) {
            form->authgroup_selection = found;
            openconnect_set_option_value(&sel->form, sel->choices[found]->name);
            return OC_FORM_RESULT_NEWGROUP;
        }
    }

    const bool otpForm = contains(message, "otp") || contains(message, "one-time") || contains(message, "one time") ||
                         contains(message, "token") || contains(message, "passcode") || contains(message, "verification code");
    for (auto *o = form->opts; o; o = o->next) {
        const std::string name = o->name ? o->name : "";
        const std::string label = o->label ? o->label : "";
        const bool otpField = otpForm || contains(name, "otp") || contains(label, "otp") || contains(label, "one-time") ||
                              contains(label, "token") || contains(label, "passcode") || contains(name, "secondary_password");
        switch (o->type) {
        case OC_FORM_OPT_TEXT:
            if (contains(name, "user") || contains(label, "user")) {
                if (!m_req.username) {
                    fail("The gateway asks for a user name, but the profile has none.");
                    return OC_FORM_RESULT_CANCELLED;
                }
                openconnect_set_option_value(o, m_req.username->c_str());
            } else if (otpField && m_req.secretKey) {
                openconnect_set_option_value(o, m_req.secretKey->c_str());
                m_otpSent = true;
            } else {
                fail("The gateway asks for \"" + (label.empty() ? name : label) + "\", which the profile does not hold.");
                return OC_FORM_RESULT_CANCELLED;
            }
            break;
        case OC_FORM_OPT_PASSWORD:
            if ((otpField || m_passwordSent) ) {
                if (m_otpSent) {
                    fail("The gateway rejected the one-time password.");
                    return OC_FORM_RESULT_CANCELLED;
                }
                if (!m_req.secretKey) {
                    fail(m_passwordSent && !otpField ? "The gateway rejected the user name or password."
                                                     : "The gateway asks for a one-time password, but none was given.");
                    return OC_FORM_RESULT_CANCELLED;
                }
                openconnect_set_option_value(o, m_req.secretKey->c_str());
                m_otpSent = true;
            } else {
                if (!m_req.password) {
                    fail("The gateway asks for a password, but the profile has none.");
                    return OC_FORM_RESULT_CANCELLED;
                }
                openconnect_set_option_value(o, m_req.password->c_str());
                m_passwordSent = true;
            }
            break;
        default:
            break;
        }
    }
    return OC_FORM_RESULT_OK;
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
    if (level == PRG_ERR) {
        s->m_lastError = msg;
        if (contains(msg, "basic authentication"))
            s->m_sawBasicAuth = true;
    }
    // A lost DTLS channel only moves the traffic to TLS; the connection is reconnecting when
    // the TLS channel is lost (dead peer, broken socket) and libopenconnect retries it.
    const bool dtlsOnly = msg.rfind("DTLS", 0) == 0;
    if (!dtlsOnly && (contains(msg, "dead peer") || contains(msg, "expect disconnect") || contains(msg, "reconnecting") ||
                      contains(msg, "rehandshake failed") || contains(msg, "remaining timeout") ||
                      contains(msg, "closed uncleanly"))) {
        std::lock_guard lock(s->m_board->mutex);
        if (s->m_board->state == "connected")
            s->m_board->state = "reconnecting";
    }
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

void Session::onReconnected(void *self)
{
    auto *s = static_cast<Session *>(self);
    {
        std::lock_guard lock(s->m_board->mutex);
        s->m_board->state = "connected";
    }
    s->refreshTransport();
    logf(LogLevel::Info, "Reconnected to %s", s->m_tunnel.gateway.c_str());
}

} // namespace tessaway::corlith

// The login step: the gateway's login forms, the checks of its certificate, the session cookie.
#include "session.h"

#include "appnotice.h"
#include "corlith_closing.h"
#include "log.h"
#include "sessiontext.h"
#include "token.h"
#include "wipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <locale.h>
#include <netinet/in.h>
#include <mutex>
#include <openconnect.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tessaway::corlith {

namespace {

constexpr int kLoginGraceMs = 2000;
constexpr const char *kTokenRefused =
    "The gateway rejected the one-time password computed from the profile's token: check the token secret.";

// How long a login that went on in the user's browser may take there: the bound after which a
// closed tab or a forgotten window ends the login. CORLITH_BROWSER_LOGIN_BOUND_SECONDS sets
// another (the lab's tests use seconds).
std::chrono::seconds browserLoginBound()
{
    if (const char *bound = std::getenv("CORLITH_BROWSER_LOGIN_BOUND_SECONDS"); bound && std::atoi(bound) > 0)
        return std::chrono::seconds(std::atoi(bound));
    return std::chrono::minutes(5);
}

// How long the whole login may take, from the gateway's name to the session cookie, except a
// sign-on in the browser (which has the bound above): the bound after which a gateway that
// stops answering (or answers far too slowly) ends the login. Long enough for a gateway that
// holds its answer while it asks the user's phone for a confirmation. CORLITH_LOGIN_BOUND_SECONDS
// sets another (the lab's tests use seconds).
std::chrono::seconds loginBound()
{
    if (const char *bound = std::getenv("CORLITH_LOGIN_BOUND_SECONDS"); bound && std::atoi(bound) > 0)
        return std::chrono::seconds(std::atoi(bound));
    return std::chrono::minutes(2);
}

// A gateway that sent something this recently when the login's bound passed was still answering,
// only too slowly.
constexpr uint32_t kStillAnsweringMs = 10000;

// The kernel's TCP states (include/net/tcp_states.h) that tell how a connection ended.
constexpr int kTcpSynSent = 2, kTcpClose = 7, kTcpCloseWait = 8;

// Whether the bytes are a PKCS#12 file (its ASN.1 structure; nothing in it is decrypted).
bool isPkcs12(const std::string &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, long(der.size()));
    PKCS12_free(p12);
    return p12 != nullptr;
}

// How long the application may take to answer that it opened the login page.
constexpr int kOpenBrowserTimeoutMs = 5000;

// Lower case without colons (0x3f gives "3f"). validatePeerCert compares it as text with a SHA-1
// pin, so the pin has to be in the same form.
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

// For messages only: "3fa2" becomes "3F:A2". Comparisons use the plain form.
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
    // Close-on-exec keeps the secret from programs the process starts.
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // write() may take less than asked, so it goes on from where the last one stopped.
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

// Opening this path gives a fresh read position at the start, although writing left the
// descriptor's own at the end. The descriptor must stay open until libopenconnect has read the
// file.
std::string fdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::optional<std::string> base64Decode(std::string text)
{
    // The text is a copy of the caller's and may hold a private key, so it is wiped on every way
    // out.
    const WipeOnExit wipeText{text};
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
    // EVP_DecodeBlock works on whole groups of four; line breaks were taken out above so that they
    // do not count.
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0) {
        wipe(out);
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes: "QUI=" gives 3, and the one "=" brings it down
    // to the 2 bytes of "AB".
    size_t len = size_t(n);
    if (text.size() >= 1 && text.back() == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

} // namespace

// Runs libopenconnect's login. Meanwhile a watch on a second thread acts for cancel(): a cancel
// that arrives during the login gets kLoginGraceMs for the login to end by itself before the
// watch passes it to libopenconnect. Once the login went on in the browser, the watch also
// ends it when the browser's bound passes. The watch ends as soon as the login does and is joined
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
            const auto over = [this] { return !line.loggingIn || line.cancelHeld; };
            const auto loginDeadline = std::chrono::steady_clock::now() + loginBound();
            while (!over()) {
                // Once the login went on in the browser, the browser's bound is the one that counts.
                const auto seen = line.browserDeadline;
                if (line.changed.wait_until(lock, seen.value_or(loginDeadline),
                                            [&] { return over() || line.browserDeadline != seen; }))
                    continue;
                if (seen) {
                    line.browserBoundPassed = true;
                    line.send(OC_CMD_CANCEL);
                    lock.unlock();
                    logf(LogLevel::Info, "The login in the browser did not come back in time; ending it");
                    return;
                }
                line.loginBoundPassed = true;
                line.facts = line.readFacts();
                line.send(OC_CMD_CANCEL);
                // libopenconnect does not look at its command pipe during a TLS handshake: the
                // connection shut down under it ends that too.
                if (line.socket >= 0)
                    shutdown(line.socket, SHUT_RDWR);
                lock.unlock();
                logf(LogLevel::Info, "The login was not done within %s; ending it", spokenDuration(loginBound()).c_str());
                return;
            }
            if (!line.loggingIn)
                return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginGraceMs);
            if (line.changed.wait_until(lock, deadline, [this] { return !line.loggingIn; }))
                return;
            line.send(OC_CMD_CANCEL);
            // As for the bound: a login held in its TLS handshake ends only with its connection.
            if (line.socket >= 0)
                shutdown(line.socket, SHUT_RDWR);
            lock.unlock();
            logf(LogLevel::Info, "The login did not end within %d ms of the disconnect; cutting it short", kLoginGraceMs);
        }
    } watch(m_line);
    // libopenconnect's and GnuTLS's messages untranslated on this thread, whatever the user's
    // locale: the login's end is told from some of them (noticeLoginProgress).
    const locale_t base = duplocale(uselocale(locale_t(nullptr)));
    const locale_t untranslated = base ? newlocale(LC_MESSAGES_MASK, "C", base) : locale_t(nullptr);
    if (!untranslated && base)
        freelocale(base);
    const locale_t before = untranslated ? uselocale(untranslated) : locale_t(nullptr);
    const int rc = openconnect_obtain_cookie(m_vpn);
    if (untranslated) {
        uselocale(before);
        freelocale(untranslated);
    }
    std::lock_guard lock(m_line.mutex);
    if (!m_line.facts)
        m_line.facts = m_line.readFacts();
    m_line.dropSocket();
    return rc;
}

// libopenconnect opened a connection for the login (called on the login's thread, before its
// connect): the one to watch from now on.
void Session::onLoginSocket(void *self, int fd)
{
    auto *s = static_cast<Session *>(self);
    std::lock_guard lock(s->m_line.mutex);
    s->m_line.dropSocket();
    s->m_line.socket = fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void Session::CommandLine::dropSocket()
{
    if (socket >= 0)
        close(socket);
    socket = -1;
    tlsStarted = tlsDone = false;
    bytesAtTls = 0;
}

Session::CommandLine::Facts Session::CommandLine::readFacts() const
{
    Facts f;
    f.tlsStarted = tlsStarted;
    f.tlsDone = tlsDone;
    f.bytesAtTls = bytesAtTls;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (socket >= 0 && getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        f.socket = true;
        f.state = info.tcpi_state;
        f.bytesReceived = info.tcpi_bytes_received;
        f.silentMs = info.tcpi_last_data_recv;
    }
    return f;
}

// How far the login's TLS got, from libopenconnect's progress lines (on the login's thread).
void Session::noticeLoginProgress(int level, const std::string &msg)
{
    std::lock_guard lock(m_line.mutex);
    if (contains(msg, "ssl negotiation with")) {
        m_line.tlsStarted = true;
    } else if (contains(msg, "connected to https on")) {
        m_line.tlsDone = true;
        if (m_line.socket >= 0)
            m_line.bytesAtTls = m_line.readFacts().bytesReceived;
    } else if (level == PRG_ERR) {
        if (m_line.tlsStarted && !m_line.tlsDone && m_handshakeError.empty())
            m_handshakeError = msg;
        if (contains(msg, "loading certificate failed") && m_certError.empty())
            m_certError = msg;
    }
}

// The closing message of a login that its bound cut short, by how far it had got.
std::string Session::loginBoundEnd() const
{
    const std::string bound = spokenDuration(loginBound());
    const std::string &host = m_req.host;
    const CommandLine::Facts f = m_line.facts.value_or(CommandLine::Facts{});
    if (!f.socket)
        return "The gateway " + host + " could not be reached within " + bound + ".";
    if (f.state == kTcpSynSent)
        return "The gateway " + host + " did not answer the connection within " + bound + ".";
    if (!f.tlsDone && f.bytesReceived == 0)
        return "The gateway " + host + " took the connection but did not answer its TLS handshake within " + bound + ".";
    if (!f.tlsDone)
        return "The TLS handshake with the gateway " + host + " stalled: the gateway stopped answering halfway through (waited " +
               bound + ").";
    const auto stillAnswering = std::min<uint32_t>(kStillAnsweringMs, uint32_t(loginBound().count() * 500));
    if (f.bytesReceived > f.bytesAtTls && f.silentMs < stillAnswering)
        return "The gateway " + host + " answers too slowly: the login was not done within " + bound + ".";
    char text[512];
    std::snprintf(text, sizeof text, CORLITH_CLOSING_LOGIN_SILENT_FMT, host.c_str(), bound.c_str());
    return text;
}

// The closing message of a TLS handshake that failed, by what the gateway did; empty when the
// login did not fail there.
std::string Session::handshakeEnd() const
{
    if (!m_line.facts || !m_line.facts->socket || !m_line.facts->tlsStarted || m_line.facts->tlsDone)
        return {};
    const CommandLine::Facts &f = *m_line.facts;
    const std::string &host = m_req.host;
    const std::string why = m_handshakeError.empty() ? "" : " (" + m_handshakeError + ")";
    // Only the gateway's reset (or a connection given up on by the kernel) closes a connection
    // that this side still holds open.
    if (f.state == kTcpClose)
        return "The gateway " + host + " reset the connection during the TLS handshake" + why + ".";
    if (f.bytesReceived == 0)
        return f.state == kTcpCloseWait
                   ? "The gateway " + host + " closed the connection without answering its TLS handshake."
                   : "The gateway " + host + " took the connection but did not answer its TLS handshake" + why + ".";
    if (f.silentMs >= kStillAnsweringMs)
        return "The TLS handshake with the gateway " + host + " stalled: the gateway stopped answering halfway through" + why + ".";
    // A TLS server that refuses the handshake says so in an alert; anything else it sent was no
    // TLS at all.
    if (contains(m_handshakeError, "alert"))
        return "The gateway " + host + " refused the TLS handshake" + why + ".";
    return "The gateway " + host + " does not answer in TLS: what it sent is not a TLS handshake" + why + ".";
}

void Session::configureLogin()
{
    configureCommon(m_vpn, m_req.host);
    // The TLS handshake's progress lines tell how far a login that failed had got (onProgress
    // logs only what the log's level asks for).
    openconnect_set_loglevel(m_vpn, std::max(PRG_INFO, Log::enabled(LogLevel::Trace)   ? PRG_TRACE
                                                       : Log::enabled(LogLevel::Debug) ? PRG_DEBUG
                                                                                       : PRG_INFO));
    openconnect_set_protect_socket_handler(m_vpn, &Session::onLoginSocket);
    // A gateway whose login goes through the company's identity provider has it continue in
    // the user's own browser (their session, security keys and password manager are there).
    openconnect_set_external_browser_callback(m_vpn, &Session::onOpenBrowser);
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
            if (!isPkcs12(*der)) {
                wipe(der);
                throw Failure("The client certificate " + name + " is not a PKCS#12 file.");
            }
            m_certFd = memoryFile("corlith-cert", *der);
            wipe(der);
        }
        if (m_certFd < 0 || openconnect_set_client_cert(m_vpn, fdPath(m_certFd).c_str(), nullptr) != 0)
            throw Failure("The client certificate " + name + " cannot be used.");
    }
    configureToken();
}

// A soft token: libopenconnect computes the one-time password where the gateway asks for one,
// so nobody types it. An HOTP token's counter moves on with each code; the application is told
// the next one at once (it stores it with the profile), before the code reaches the gateway.
void Session::configureToken()
{
    if (!m_req.tokenSecret)
        return;
    TokenSecret token = parseTokenSecret(*m_req.tokenSecret);
    std::string text = token.libraryText();
    m_secrets.push_back(token.key);
    token.wipe();
    const WipeOnExit wipeText{text};
    const bool hotp = token.kind == TokenSecret::Kind::Hotp;
    if (hotp)
        openconnect_set_token_callbacks(m_vpn, this, &Session::onTokenLock, &Session::onTokenUnlock);
    if (openconnect_set_token_mode(m_vpn, hotp ? OC_TOKEN_MODE_HOTP : OC_TOKEN_MODE_TOTP, text.c_str()) != 0)
        throw Failure("The token secret of the profile cannot be used by libopenconnect.");
    logf(LogLevel::Info, "The one-time password comes from the profile's %s token", hotp ? "HOTP" : "TOTP");
}

int Session::onTokenLock(void *)
{
    return 0;
}

int Session::onTokenUnlock(void *, const char *newToken)
{
    const auto counter = newToken ? counterOfLibraryText(newToken) : std::nullopt;
    if (!counter) {
        logf(LogLevel::Warn, "libopenconnect gave no new counter for the HOTP token");
        return 0;
    }
    const AppNotice notice = tellApplicationTokenCounter(*counter, 2000);
    if (notice.delivered)
        logf(LogLevel::Info, "Told the application that the HOTP token's counter is now %llu", (unsigned long long)*counter);
    else
        logf(LogLevel::Warn, "The application was not told the HOTP token's new counter: %s", notice.reason.c_str());
    return 0;
}

std::string Session::obtainCookieFailure() const
{
    if (!m_failure.empty())
        return m_failure;
    if (m_line.browserBoundPassed)
        return "The login in the browser was not finished within " + spokenDuration(browserLoginBound()) + ".";
    if (m_line.loginBoundPassed)
        return loginBoundEnd();
    // What the gateway answers a token it does not accept (ocserv-like gateways say 401).
    if (m_browserOpened)
        return "The gateway " + m_req.host + " refused the single sign-on" +
               (m_lastError.empty() ? "." : " (" + m_lastError + ").");
    // ocserv answers a rejected login with 401, which libopenconnect reports as a refused
    // "Basic authentication".
    if (m_sawBasicAuth || contains(m_lastError, "401"))
        return m_tokenUsed ? kTokenRefused
             : m_otpSent   ? "The gateway rejected the one-time password."
                           : "The gateway rejected the user name or password.";
    // libopenconnect reports every failure before the first request as one it had in opening
    // the HTTPS connection: what the connection itself showed says which.
    if (!m_certError.empty() && m_req.certificate)
        return "The client certificate " + m_req.certKey.value_or("") + " cannot be used (" + m_certError + ").";
    if (std::string handshake = handshakeEnd(); !handshake.empty())
        return handshake;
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
    // Makes validatePeerCert apply the profile's rules instead of comparing with an earlier login.
    m_tunnelMode = false;
    openVpn();
    // A cancel that came before the pipe existed is seen here; later ones reach libopenconnect
    // (one that comes before the login starts ends it at once, before it reaches the gateway).
    if (cancelled())
        return "";
    configureLogin();

    const int authRc = login();
    // Before closeVpn, because the strings belong to libopenconnect's handle.
    const bool gotCookie = takeCookie();
    if (authRc != 0 || !gotCookie) {
        closeVpn();
        if (cancelled()) {
            // The gateway has already opened a session for this cookie, and without the log-off it
            // would stay there after the cancel.
            if (gotCookie)
                logOffCookie();
            // An empty message ends the connection without an error, unlike nullopt, which means
            // the login succeeded.
            return "";
        }
        return authRc != 0 ? obtainCookieFailure() : "The login at " + m_req.host + " gave no session cookie.";
    }
    closeVpn();
    // Asked again because a cancel may come just as the login succeeds; the tunnel must not start
    // then.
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
    // All or nothing: if one piece is absent, m_tunnel stays as it was.
    if (!cookie || !*cookie || !url || !address || !hash)
        return false;
    m_tunnel.cookie = cookie;
    // From now on the cookie is a secret like the password: whoever has it has the session.
    m_secrets.emplace_back(cookie);
    m_tunnel.url = url;
    m_tunnel.address = address;
    // An IPv6 literal comes in its URL form, [2001:db8::1].
    if (m_tunnel.address.size() > 2 && m_tunnel.address.front() == '[' && m_tunnel.address.back() == ']')
        m_tunnel.address = m_tunnel.address.substr(1, m_tunnel.address.size() - 2);
    // The certificate the tunnel must meet again; validatePeerCert compares with it in tunnel
    // mode.
    m_tunnel.serverCert = hash;
    return true;
}

// libopenconnect calls plain C functions; `self` is the Session it was given.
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
        const bool running = [this] {
            std::lock_guard lock(m_reconnect.mutex);
            return m_reconnect.running;
        }();
        if (running) {
            // On the way back to a tunnel that was up: no later attempt can do better, so the
            // connection ends at this one (detached: there is no gateway of ours to say goodbye to).
            m_certChanged = true;
            logf(LogLevel::Warn, "The server certificate of %s changed during the connection (%s): the connection ends",
                 m_tunnel.gateway.c_str(), ident.c_str());
            std::lock_guard lock(m_line.mutex);
            m_line.send(OC_CMD_DETACH);
        }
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

int Session::onOpenBrowser(openconnect_info *, const char *address, void *self)
{
    return static_cast<Session *>(self)->openBrowser(address);
}

// The login page goes to the application, which checks the address and opens it in the user's
// browser; libopenconnect then waits for the identity provider's answer, which the browser
// brings back to it.
int Session::openBrowser(const char *address)
{
    const std::string page = address ? address : "";
    if (cancelled())
        return -1;
    logf(LogLevel::Info, "The login at %s continues in the browser", m_req.host.c_str());
    const AppNotice notice = askApplicationToOpenLoginPage(page, kOpenBrowserTimeoutMs);
    if (!notice.delivered) {
        fail("The login page of " + m_req.host + " was not opened in the browser: " + notice.reason +
             (notice.reason.empty() || notice.reason.back() == '.' ? "" : "."));
        // libopenconnect only logs a browser that did not open and waits for it all the same.
        std::lock_guard lock(m_line.mutex);
        m_line.send(OC_CMD_CANCEL);
        return -1;
    }
    m_browserOpened = true;
    std::lock_guard lock(m_line.mutex);
    m_line.browserDeadline = std::chrono::steady_clock::now() + browserLoginBound();
    m_line.changed.notify_all();
    return 0;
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

    if (form->error && m_browserOpened) {
        fail("The gateway " + m_req.host + " refused the single sign-on.");
        return OC_FORM_RESULT_CANCELLED;
    }
    if (form->error && (m_passwordSent || m_otpSent)) {
        fail(m_tokenUsed ? kTokenRefused
             : m_otpSent ? "The gateway rejected the one-time password." : "The gateway rejected the user name or password.");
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
        case OC_FORM_OPT_TOKEN:
            // libopenconnect fills it from the soft token once this form is answered.
            m_tokenUsed = m_otpSent = true;
            break;
        case OC_FORM_OPT_PASSWORD:
            if ((otpField || m_passwordSent) && m_req.tokenSecret && !m_otpSent) {
                // libopenconnect marks a field as the token's only where the gateway names it
                // so (AnyConnect's "secondary_password", a "challenge" form); ocserv asks in a
                // plain password field. Marked here, libopenconnect fills it from the token once
                // the form is answered, as it does its own.
                o->type = OC_FORM_OPT_TOKEN;
                m_tokenUsed = m_otpSent = true;
                break;
            }
            if ((otpField || m_passwordSent) ) {
                if (m_otpSent) {
                    fail(m_tokenUsed ? kTokenRefused : "The gateway rejected the one-time password.");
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

} // namespace tessaway::corlith

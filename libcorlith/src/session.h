// One VPN connection, from the connect request to the end of the tunnel. Everything here runs
// on the thread that called vpnConnect, except cancel() and requestStats(), which other threads
// call: they only write one byte into libopenconnect's command pipe (or, during the login, leave
// a cancel for the login's grace watch). The figures that vpnStatus shows live in a StatusBoard
// that the connection thread keeps current. A session starts no thread that outlives it: the
// only other thread it runs, the login's grace watch, is joined before the login returns.
#pragma once

#include "request.h"
#include "tunnelrequest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct openconnect_info;
struct oc_auth_form;
struct oc_stats;
struct addrinfo;

namespace tessaway::corlith {

class TunnelNetwork;

// The time now in UTC, as the status report gives connectedSince (ISO 8601).
std::string nowIso();

struct StatusBoard {
    mutable std::mutex mutex;
    std::string state = "connecting"; // connecting, connected, reconnecting, disconnected
    std::string gateway;              // as given in the request
    std::string gatewayAddress;
    std::string device;
    std::string tunnelAddress;
    std::string transport; // "DTLS" or "TLS"
    std::string cipher;
    std::string connectedSince; // ISO 8601, UTC
    std::string dns;
    std::string routes;
    uint64_t bytesSent = 0, bytesReceived = 0;
    uint64_t packetsSent = 0, packetsReceived = 0;

    std::string json() const;
};

// A duration as the closing messages say it: "5 minutes", "1 minute", "20 seconds".
std::string spokenDuration(std::chrono::seconds d);

class Session {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // A connection runs in two steps, split at the session cookie. The login step needs the
    // user's secrets and no privileges; the tunnel step needs privileges (tun device, routes,
    // DNS) and, of the login, only the tunnel request: where the login ended, the certificate
    // it verified, the cookie. One session runs one of these three, once.

    // Takes back the DNS change and the routes outside a device that an engine left when its
    // process was ended during a connection (nothing while a live process, this one included,
    // holds the tunnel claim: see claim.h).
    static void takeBackLeftovers();

    // Both steps in this process; returns the closing message ("" after cancel()).
    std::string run(const char *requestText);
    // The login step alone: the tunnel request, or nullopt with the closing message in
    // `closing` ("" after cancel()). The gateway holds the session for the returned cookie
    // until a tunnel step opens and ends it.
    std::optional<TunnelRequest> logIn(const char *requestText, std::string &closing);
    // The tunnel step alone, from a tunnel request's text (parsed strictly); returns the
    // closing message. Does not touch the log's destination.
    std::string runTunnel(std::string_view tunnelRequestText);

    // Thread-safe: ends this connection (at any stage; before run() starts, run() returns at once).
    // Idempotent: returns true only for the call that cancelled, later calls do nothing.
    bool cancel();
    // Thread-safe: cancel() has been called.
    bool isCancelled() const { return m_cancelled.load(); }
    // Thread-safe: asks the connection thread to refresh the traffic figures.
    void requestStats();

    std::shared_ptr<const StatusBoard> board() const { return m_board; }
    // The same board, for a caller that runs the tunnel step elsewhere and keeps its figures.
    std::shared_ptr<StatusBoard> sharedBoard() { return m_board; }

    // Whether the tunnel step tells the application on the session bus that the tunnel is up
    // (on by default). The system service leaves that to the application's side.
    void setTellApplication(bool tell) { m_tellApplication = tell; }
    // Called on the connection thread once the tunnel is first up (before run()/runTunnel()).
    void setOnConnected(std::function<void()> onConnected) { m_onConnected = std::move(onConnected); }
    // Called on the connection thread with each change of the tunnel's state once it is up:
    // "reconnecting" when the way to the gateway is lost (or given up on purpose, see below),
    // "connected" when the tunnel is back (and first, as it comes up).
    void setOnStateChanged(std::function<void(const std::string &)> f) { m_onStateChanged = std::move(f); }
    // How long the tunnel may be without its gateway before the connection ends with
    // CORLITH_CLOSING_NETWORK_LOST_FMT (5 minutes by default). Before run()/runTunnel().
    void setReconnectBound(std::chrono::seconds bound) { m_bound = bound; }
    // Thread-safe, from whoever watches the host (hostwatch.h): the path to the gateway changed
    // (a new uplink or address, the link back) or is gone, so the tunnel reconnects at once
    // (and, without a path, says "reconnecting" and keeps trying until one comes back); the machine is
    // about to sleep (the tunnel pauses, keeping its session at the gateway) or woke up (the
    // tunnel reconnects at once). Nothing happens before the tunnel is up.
    void reconnectNow(const char *why = "The way to the gateway changed: reconnecting at once");
    // The path came back as it was before it went: reconnect at once, unless the tunnel already
    // got through again on its own meanwhile (a second reconnect would only drop it again).
    void reconnectUnlessConnected();
    void sleep(bool sleeping);

    // Where the tunnel step gets its device, routes and DNS (before runTunnel()); by default it
    // sets them up in this process (LocalNetwork). With another network, the tunnel step takes
    // back no leftovers of other processes either: that is the network's owner's business.
    void setNetwork(std::unique_ptr<TunnelNetwork> network);

private:
    void prepare(const char *requestText);
    std::optional<std::string> loginStep();
    std::string tunnelStep();
    std::string finish(std::string result);
    bool takeCookie();
    openconnect_info *newVpn();
    void openVpn();
    void closeVpn();
    void configureCommon(openconnect_info *vpn, const std::string &url);
    void configureLogin();
    void configureTunnel(openconnect_info *vpn);
    void logOffCookie();
    bool cancelled() const { return m_cancelled.load(); }
    void fail(const std::string &message);
    std::string failureOr(const std::string &fallback) const;
    std::string obtainCookieFailure() const;
    void refreshTransport();
    bool takeRoutes(std::string &busy);
    std::string keepTunnel();
    void enterState(const std::string &state);
    void checkBound();
    std::string networkLost() const;
    void noticeDpd(const std::string &progress);
    void releaseRoutes();

    static int onValidatePeerCert(void *self, const char *reason);
    static int onAuthForm(void *self, oc_auth_form *form);
    static int onOpenBrowser(openconnect_info *vpn, const char *address, void *self);
    static void onProgress(void *self, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    static void onStats(void *self, const oc_stats *stats);
    static void onReconnected(void *self);
    static int onResolve(void *self, const char *node, const char *service, const addrinfo *hints, addrinfo **res);
    static int onTokenLock(void *self);
    static int onTokenUnlock(void *self, const char *newToken);
    static void onLoginSocket(void *self, int fd);

    int login();
    void noticeLoginProgress(int level, const std::string &msg);
    std::string loginBoundEnd() const;
    std::string handshakeEnd() const;
    void configureToken();
    int handleForm(oc_auth_form *form);
    int openBrowser(const char *address);
    int validatePeerCert(const char *reason);

    ConnectRequest m_req;   // login step
    TunnelRequest m_tunnel; // tunnel step (filled by the login step when both run here)
    bool m_tunnelMode = false; // certificate checks against m_tunnel.serverCert
    openconnect_info *m_vpn = nullptr;
    // The way into libopenconnect's command pipe, shared with cancel() callers and the login's
    // grace watch.
    struct CommandLine {
        std::mutex mutex;
        std::condition_variable changed;
        int fd = -1;             // write end of the command pipe; -1 once the pipe is gone
        bool loggingIn = false;  // login in flight: a cancel waits for it a little
        bool cancelHeld = false; // a cancel arrived during the login and waits for its end
        // The login continues in the user's browser until then; passed: the watch cut it short.
        std::optional<std::chrono::steady_clock::time_point> browserDeadline;
        bool browserBoundPassed = false;
        // The login's own bound (all of it but a sign-on in the browser) passed: the watch cut it.
        bool loginBoundPassed = false;
        // The login's TCP connection as libopenconnect made it (a duplicate of its socket, so
        // that what the kernel knows of it can be read, and the socket shut down, however
        // libopenconnect goes on with its own descriptor), and how far its TLS got.
        int socket = -1;
        bool tlsStarted = false, tlsDone = false;
        uint64_t bytesAtTls = 0; // received on the connection when its handshake was through
        struct Facts {
            bool socket = false;         // libopenconnect had opened a connection
            int state = 0;               // the kernel's TCP state (netinet/tcp.h's TCP_*)
            uint64_t bytesReceived = 0;  // payload bytes the gateway sent on it
            uint32_t silentMs = 0;       // since the gateway last sent anything
            bool tlsStarted = false, tlsDone = false;
            uint64_t bytesAtTls = 0;
        };
        // What the connection looked like when the bound passed, or when the login ended.
        std::optional<Facts> facts;
        Facts readFacts() const;
        void dropSocket();
        void send(char cmd);
    };
    CommandLine m_line;
    std::atomic<bool> m_cancelled{false};
    std::shared_ptr<StatusBoard> m_board;
    std::vector<std::string> m_secrets; // redacted from every log line
    std::string m_failure;               // first failure seen by a callback
    std::string m_lastError;             // last error-level progress message (redacted)
    std::string m_handshakeError;        // the first error of the login's TLS handshake
    std::string m_certError;             // libopenconnect's failure to load the client certificate
    int m_certFd = -1, m_caFd = -1;
    bool m_passwordSent = false, m_otpSent = false, m_groupChosen = false;
    int m_passphraseAsks = 0, m_forms = 0;
    bool m_sawBasicAuth = false;
    bool m_tokenUsed = false; // libopenconnect filled a form field from the profile's soft token
    bool m_browserOpened = false; // the login went on in the user's browser
    bool m_certChanged = false;   // on the way back, the gateway showed another certificate
    std::unique_ptr<TunnelNetwork> m_network; // device, routes and DNS of the tunnel step
    bool m_ownNetwork = true;                 // m_network is (or will be) this process's own
    std::function<void()> m_onConnected;
    bool m_tellApplication = true;
    bool m_ownsRoutes = false; // this connection holds the system's routes (see takeRoutes)
    std::function<void(const std::string &)> m_onStateChanged;
    std::chrono::seconds m_bound{300};
    int m_gatewayDpd = 0; // the dead-peer interval the gateway asked for (0: not seen yet)
    // The tunnel's way back to its gateway (reconnect.cpp): shared with the host watch's thread.
    struct Reconnect {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;  // the main loop runs (the tunnel is up or reconnecting)
        bool sleeping = false; // paused for the machine's sleep, until it wakes
        bool boundPassed = false;
        // A way back is being negotiated: libopenconnect reached the gateway again and is in the
        // TLS handshake, which a pause would not cut short but undo once it is through.
        bool negotiating = false;
        std::optional<std::chrono::steady_clock::time_point> lostSince;
    };
    Reconnect m_reconnect;
};

} // namespace tessaway::corlith

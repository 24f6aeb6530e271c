// One corlithd tunnel, split by privilege: the part that speaks to the gateway runs in
// corlith-tunnel (tunnelchild.cpp), a process started for this tunnel under an unprivileged uid
// with no capabilities; this side keeps the network (tun device, address, routes, DNS), sets it
// up when that process asks, in the narrow form TunnelChildChecker accepts, and takes it back
// when the process ends, whichever way it ends.
#pragma once

#include "session.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tessaway::corlith {

class LocalNetwork;

// What a tunnel process writes to its standard error (a pipe of its own): read here and put in
// the service's log line by line, each under a prefix that names the tunnel and the process, cut
// at kChildLogLineMax bytes, with control characters shown as \xHH, so that a process that the
// gateway took over cannot write lines that read as the service's own.
class ChildLog {
public:
    static constexpr size_t kLineMax = 1000;
    ChildLog(int fd, std::string prefix) : m_fd(fd), m_prefix(std::move(prefix)) {}
    ~ChildLog() { finish(); }
    ChildLog(const ChildLog &) = delete;
    ChildLog &operator=(const ChildLog &) = delete;
    int fd() const { return m_fd; }
    void setPrefix(std::string prefix) { m_prefix = std::move(prefix); }
    // Logs the whole lines that are there now (never waits); at the end of the pipe, the rest.
    void read();
    // Reads what is left (without waiting for a writer that stays), logs it, and closes.
    void finish();
    // One line as it goes to the log, after the prefix.
    static std::string clean(std::string_view line);

private:
    void flush();
    int m_fd;
    std::string m_prefix;
    std::string m_pending;
    bool m_cut = false; // the current line was too long: the rest of it is dropped
};

// Keeps only the capabilities the service needs, in its permitted and effective sets and in its
// bounding set (which also bounds what the tools it runs as root get): CAP_NET_ADMIN (device,
// addresses, routes), CAP_SETUID, CAP_SETGID and CAP_SETPCAP (a tunnel process started under
// another uid, with an empty bounding set), CAP_KILL (ending that process). Before any thread
// starts (each thread has its own sets). False, with the reason, when that fails.
bool keepServiceCapabilities(std::string &why);

// Whom the tunnel process runs as.
struct TunnelUser {
    // A dedicated account (--tunnel-user=NAME); without one, a dynamic uid: a free uid of the
    // range systemd keeps for dynamic users (61184-65519), with no account and no process,
    // chosen anew for each tunnel.
    std::optional<uid_t> uid;
    gid_t gid = 0;

    // The ids for the next tunnel; nullopt when none is free.
    std::optional<std::pair<uid_t, gid_t>> pick() const;
};

class TunnelProcess {
public:
    // `program`: the corlith-tunnel executable.
    TunnelProcess(std::string program, TunnelUser user, bool debug);
    ~TunnelProcess();
    TunnelProcess(const TunnelProcess &) = delete;
    TunnelProcess &operator=(const TunnelProcess &) = delete;

    // Runs the tunnel for a tunnel request's text (checked strictly again here) until it ends;
    // returns the closing message ("" after cancel()). On the tunnel's own thread.
    std::string runTunnel(std::string_view tunnelRequestText);

    // Thread-safe, as Session's.
    bool cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    void requestStats();
    std::shared_ptr<const StatusBoard> board() const { return m_board; }
    // Called on the tunnel's thread once the tunnel is first up (set before runTunnel()).
    void setOnConnected(std::function<void()> onConnected) { m_onConnected = std::move(onConnected); }
    // Called on the tunnel's thread with each change of the tunnel's state once it is up, the
    // first "connected" included ("reconnecting", "connected"), as soon as the board shows it.
    void setOnStateChanged(std::function<void(const std::string &)> f) { m_onStateChanged = std::move(f); }
    // How long every tunnel may be without its gateway (passed to the tunnel processes; 0: their
    // default). Set once, before the first process is started.
    static void setReconnectBound(int seconds);
    // How the service's log names this tunnel (e.g. "tunnel 3"), before runTunnel().
    void setName(std::string name) { m_name = std::move(name); }

    // Starts a tunnel process ahead (once none is waiting), for the next tunnel to take: its
    // program is loaded meanwhile, not while the caller waits. From a thread that lives as long
    // as the service (the process dies with the thread that started it). dropSpare() ends it.
    static void prepareSpare(const std::string &program, const TunnelUser &user, bool debug);
    static void dropSpare();

private:
    std::string serve(int socket, ChildLog &log, const TunnelRequest &request, LocalNetwork &network, bool &routesHeld);
    void poke(uint64_t what);

    std::string m_program;
    std::string m_name = "tunnel";
    TunnelUser m_user;
    bool m_debug;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_statsWanted{false};
    std::atomic<pid_t> m_child{0};
    int m_wake = -1; // eventfd: cancel() or requestStats() was called
    std::shared_ptr<StatusBoard> m_board;
    std::function<void()> m_onConnected;
    std::function<void(const std::string &)> m_onStateChanged;
};

} // namespace tessaway::corlith

#include "tunnelprocess.h"

#include "corlith_closing.h"
#include "hostwatch.h"
#include "log.h"
#include "tunnelnetwork.h"
#include "tunnelrequest.h"
#include "utf8.h"
#include "wipe.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <set>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaway::corlith {

namespace {

constexpr uid_t kDynamicFirst = 61184;
constexpr uid_t kDynamicLast = 65519;
constexpr uint64_t kPokeCancel = 1;
constexpr auto kCancelGrace = std::chrono::seconds(30);

const char *const kBroke = "The tunnel ended: its process sent the connection service something it does not accept.";
const char *const kDied = "The tunnel ended: its process stopped unexpectedly.";

// The uids processes run under now, but for `except` (by the owner of /proc/<pid>: the
// process's effective uid; one stat per process, so that a connect does not wait for it).
std::set<uid_t> uidsInUse(pid_t except = 0)
{
    std::set<uid_t> used;
    DIR *proc = opendir("/proc");
    if (!proc)
        return used;
    while (dirent *e = readdir(proc)) {
        struct stat st{};
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && std::atoi(e->d_name) != except &&
            fstatat(dirfd(proc), e->d_name, &st, 0) == 0)
            used.insert(st.st_uid);
    }
    closedir(proc);
    return used;
}

bool hasAccount(uid_t id)
{
    passwd pw{}, *pwr = nullptr;
    group gr{}, *grr = nullptr;
    char buf[4096];
    getpwuid_r(id, &pw, buf, sizeof buf, &pwr);
    if (pwr)
        return true;
    getgrgid_r(gid_t(id), &gr, buf, sizeof buf, &grr);
    return grr != nullptr;
}

} // namespace

bool keepServiceCapabilities(std::string &why)
{
    const std::set<int> keep{CAP_NET_ADMIN, CAP_SETUID, CAP_SETGID, CAP_SETPCAP, CAP_KILL};
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (!keep.count(cap) && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            why = "the bounding set cannot be narrowed (" + std::string(std::strerror(errno)) + ")";
            return false;
        }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        why = std::string("capget: ") + std::strerror(errno);
        return false;
    }
    for (auto &d : data) {
        d.inheritable = 0;
    }
    uint64_t wanted = 0;
    for (int cap : keep)
        wanted |= uint64_t(1) << cap;
    const uint64_t permitted = (uint64_t(data[1].permitted) << 32 | data[0].permitted) & wanted;
    data[0].permitted = data[0].effective = uint32_t(permitted);
    data[1].permitted = data[1].effective = uint32_t(permitted >> 32);
    if (syscall(SYS_capset, &header, data) != 0) {
        why = std::string("capset: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string ChildLog::clean(std::string_view line)
{
    static const char hex[] = "0123456789abcdef";
    const std::string text = validUtf8(line);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0 controls and DEL, and the C1 controls (U+0080..U+009F, 0xc2 0x80..0x9f in UTF-8),
        // which terminals also obey.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c < 0x20 || c == 0x7f || c1) {
            const auto shown = c1 ? static_cast<unsigned char>(text[++i]) : c;
            out += "\\x";
            out += hex[shown >> 4];
            out += hex[shown & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

void ChildLog::flush()
{
    if (!m_pending.empty() || m_cut)
        logf(LogLevel::Info, "[%s] %s%s", m_prefix.c_str(), clean(m_pending).c_str(), m_cut ? " (line cut)" : "");
    m_pending.clear();
}

void ChildLog::read()
{
    char buf[4096];
    while (m_fd >= 0) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) { // the end of the pipe: no writer is left
                flush();
                m_cut = false;
                close(m_fd);
                m_fd = -1;
            }
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                flush();
                m_cut = false;
            } else if (m_pending.size() < kLineMax) {
                m_pending += buf[i];
            } else if (!m_cut) {
                m_cut = true;
                flush();
            }
        }
    }
}

void ChildLog::finish()
{
    read();
    if (m_fd >= 0) {
        flush();
        close(m_fd);
        m_fd = -1;
    }
}

std::optional<std::pair<uid_t, gid_t>> TunnelUser::pick() const
{
    if (uid)
        return std::pair{*uid, gid};
    const std::set<uid_t> used = uidsInUse();
    const uid_t range = kDynamicLast - kDynamicFirst + 1;
    const uid_t start = uid_t(std::random_device{}() % range);
    for (uid_t i = 0; i < range; ++i) {
        const uid_t id = kDynamicFirst + (start + i) % range;
        if (!used.count(id) && !hasAccount(id))
            return std::pair{id, gid_t(id)};
    }
    return std::nullopt;
}

namespace {

// A started tunnel process, waiting for its tunnel request.
struct Started {
    pid_t pid = 0;
    int socket = -1;
    uid_t uid = 0;
    int log = -1; // the read end of its standard error
};

// Starts corlith-tunnel under the next free ids; it dies with the calling thread.
// The service's --reconnect-bound, for every tunnel process (0: their default).
std::atomic<int> g_reconnectBoundSeconds{0};

std::optional<Started> spawn(const std::string &program, const TunnelUser &user, bool debug)
{
    const auto ids = user.pick();
    if (!ids)
        return std::nullopt;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return std::nullopt;
    // Its standard error: a pipe this side reads into the log (ChildLog), never the service's own.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(sv[0]);
        close(sv[1]);
        return std::nullopt;
    }
    fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Everything the new process needs is ready before fork(): between fork() and execve() this
    // process has other threads' locks in unknown states, so only async-signal-safe calls run.
    const std::string bound = "--reconnect-bound=" + std::to_string(g_reconnectBoundSeconds.load());
    const char *argv[] = {program.c_str(), g_reconnectBoundSeconds > 0 ? bound.c_str() : nullptr,
                          debug ? "--debug" : nullptr, nullptr};
    if (!argv[1])
        argv[1] = argv[2], argv[2] = nullptr;
    // A clean environment: nothing of the service's reaches the process. A sanitizer build
    // passes on where the sanitizers report, so that the process's reports are checked too.
    // The loader binds every symbol at once: the process is started ahead of its tunnel, so
    // that work is done before a caller waits for it rather than during its first handshake.
    std::vector<std::string> environment{"LD_BIND_NOW=1"};
#if defined(__SANITIZE_ADDRESS__)
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name))
            environment.push_back(std::string(name) + "=" + value);
#endif
    std::vector<const char *> envp;
    for (const auto &e : environment)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    const uid_t uid = ids->first;
    const gid_t gid = ids->second;
    const pid_t parent = getpid();
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = devNull < 0 ? -1 : fork();
    if (pid == 0) {
        // The pipe's end moves above 3 first, so that placing the socket cannot close it.
        const int err = fcntl(errPipe[1], F_DUPFD_CLOEXEC, 4);
        const int sock = sv[1];
        if (err < 0 || (sock == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(sock, 3) != 3))
            _exit(127);
        if (dup2(devNull, 0) != 0 || dup2(devNull, 1) != 1 || dup2(err, 2) != 2)
            _exit(127);
        syscall(SYS_close_range, 4U, ~0U, 0U);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // No way back to privileges: no_new_privs, an empty bounding set, then the ids (which
        // clear the permitted, effective and ambient sets of a process that leaves uid 0).
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            _exit(126);
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        for (int cap = 0; cap < 64; ++cap)
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            syscall(SYS_setresuid, uid, uid, uid) != 0)
            _exit(126);
        // It ends with the thread that started it (set after the ids, whose change clears it).
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != parent)
            _exit(125);
        execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(envp.data()));
        _exit(127);
    }
    close(sv[1]);
    close(errPipe[1]);
    if (devNull >= 0)
        close(devNull);
    if (pid < 0) {
        close(sv[0]);
        close(errPipe[0]);
        return std::nullopt;
    }
    return Started{pid, sv[0], uid, errPipe[0]};
}

// One tunnel process started ahead, so that a connect does not wait for its program to load.
std::mutex g_spareMutex;
std::optional<Started> g_spare;

std::string spareName(const Started &s)
{
    return "spare corlith-tunnel " + std::to_string(s.pid);
}

void endProcess(const Started &s)
{
    close(s.socket);
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    ChildLog(s.log, spareName(s)).finish();
}

// The spare, if it was started the same way and its uid is still nobody else's.
std::optional<Started> takeSpare(const std::string &, const TunnelUser &user, bool)
{
    std::optional<Started> spare;
    {
        std::lock_guard lock(g_spareMutex);
        spare.swap(g_spare);
    }
    if (!spare)
        return std::nullopt;
    if (waitpid(spare->pid, nullptr, WNOHANG) == spare->pid) { // ended meanwhile
        close(spare->socket);
        ChildLog(spare->log, spareName(*spare)).finish();
        return std::nullopt;
    }
    if (user.uid ? spare->uid != *user.uid : (hasAccount(spare->uid) || uidsInUse(spare->pid).count(spare->uid))) {
        endProcess(*spare);
        return std::nullopt;
    }
    return spare;
}

} // namespace

void TunnelProcess::setReconnectBound(int seconds)
{
    g_reconnectBoundSeconds = seconds;
}

void TunnelProcess::prepareSpare(const std::string &program, const TunnelUser &user, bool debug)
{
    {
        std::lock_guard lock(g_spareMutex);
        if (g_spare)
            return;
    }
    auto started = spawn(program, user, debug);
    std::lock_guard lock(g_spareMutex);
    g_spare = started;
}

void TunnelProcess::dropSpare()
{
    std::optional<Started> spare;
    {
        std::lock_guard lock(g_spareMutex);
        spare.swap(g_spare);
    }
    if (spare)
        endProcess(*spare);
}

TunnelProcess::TunnelProcess(std::string program, TunnelUser user, bool debug)
    : m_program(std::move(program)), m_user(user), m_debug(debug), m_board(std::make_shared<StatusBoard>())
{
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TunnelProcess::~TunnelProcess()
{
    if (m_wake >= 0)
        close(m_wake);
}

void TunnelProcess::poke(uint64_t what)
{
    (void)!write(m_wake, &what, sizeof what);
}

bool TunnelProcess::cancel()
{
    if (m_cancelled.exchange(true))
        return false;
    poke(kPokeCancel);
    return true;
}

void TunnelProcess::requestStats()
{
    m_statsWanted = true;
    poke(1);
}

std::string TunnelProcess::runTunnel(std::string_view tunnelRequestText)
{
    // A service killed under a tunnel could not take its network back.
    Session::takeBackLeftovers();
    const auto end = [this](std::string closing) {
        std::lock_guard lock(m_board->mutex);
        m_board->state = "disconnected";
        return closing;
    };
    TunnelRequest request;
    try {
        request = parseTunnelRequest(tunnelRequestText);
    } catch (const Failure &f) {
        return end(f.what());
    }
    struct WipeRequest {
        TunnelRequest &r;
        ~WipeRequest() { r.wipeSecrets(); }
    } wipeRequest{request};
    {
        std::lock_guard lock(m_board->mutex);
        m_board->gateway = request.gateway;
    }
    if (m_wake < 0)
        return end("The connection service cannot start the tunnel's process.");
    const auto started = takeSpare(m_program, m_user, m_debug);
    const auto spawned = started ? started : spawn(m_program, m_user, m_debug);
    if (!spawned)
        return end("The connection service cannot start the tunnel's process.");
    const pid_t pid = spawned->pid;
    const int socket = spawned->socket;
    m_child = pid;
    logf(LogLevel::Info, "Tunnel process %d runs as uid %u", int(pid), unsigned(spawned->uid));
    ChildLog log(spawned->log, m_name + ", corlith-tunnel " + std::to_string(pid));

    LocalNetwork network;
    bool routesHeld = false;
    std::string closing;
    if (!sendMessage(socket, tunnelRequestText)) {
        closing = kDied;
    } else {
        closing = serve(socket, log, request, network, routesHeld);
    }
    close(socket);
    // The process ends by itself after its closing message; one that does not is ended.
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
        log.read(); // its last lines, which it may wait to write
        reaped = waitpid(pid, &status, WNOHANG) == pid;
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    m_child = 0;
    log.finish();
    // The device goes now, whatever the process did with its copy: the owner hears if it did not.
    network.close();
    if (!network.left().empty())
        closing = network.left();
    if (routesHeld)
        releaseSystemRoutes();
    return end(closing);
}

std::string TunnelProcess::serve(int socket, ChildLog &log, const TunnelRequest &request, LocalNetwork &network, bool &routesHeld)
{
    TunnelChildChecker checker(request);
    bool cancelSent = false, configured = false, up = false;
    std::optional<std::string> closing, refusedClosing;
    std::chrono::steady_clock::time_point cancelledAt;
    // Once the network is set up, the host is watched here (the tunnel's process has no way to
    // the system bus, and the network is this side's): the gateway's host route follows the
    // path to the gateway, and the process is told to reconnect at once, to pause for the
    // machine's sleep and to come back as it wakes.
    std::unique_ptr<HostWatch> watch;
    for (;;) {
        // A cancelled tunnel's process says goodbye to the gateway and ends; one that does not
        // (a handshake that hangs, or a process that no longer listens) is ended after a while.
        int timeout = -1;
        if (cancelSent) {
            const auto left = cancelledAt + kCancelGrace - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                logf(LogLevel::Warn, "The tunnel process did not end within %lld s of the disconnect; ending it",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCancelGrace).count()));
                kill(m_child.load(), SIGKILL);
                return refusedClosing.value_or("");
            }
            timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        }
        pollfd fds[3] = {{socket, POLLIN, 0}, {m_wake, POLLIN, 0}, {log.fd(), POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            break;
        if (fds[2].revents)
            log.read();
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            (void)!read(m_wake, &v, sizeof v);
            if (m_cancelled && !cancelSent) {
                sendMessage(socket, R"({"type":"cancel"})");
                cancelSent = true;
                cancelledAt = std::chrono::steady_clock::now();
            }
            if (m_statsWanted.exchange(false))
                sendMessage(socket, R"({"type":"stats"})");
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const auto got = receiveMessage(socket, kChildMessageMax);
        if (!got)
            break; // the process has ended
        TunnelChildChecker::Message m;
        try {
            if (got->oversized)
                throw Failure("The tunnel process sent a message the service refuses: it is too large or carries a descriptor.");
            m = checker.check(got->text);
        } catch (const Failure &f) {
            logf(LogLevel::Warn, "%s Ending it.", f.what());
            kill(m_child.load(), SIGKILL);
            return refusedClosing.value_or(kBroke);
        }
        switch (m.kind) {
        case TunnelChildChecker::Message::Kind::Configure: {
            const NetworkPlan &plan = m.plan;
            nlohmann::json answer;
            int fd = -1;
            std::optional<std::string> refused;
            std::string busy;
            if (takeSystemRoutes([this] { return isCancelled(); }, busy)) {
                routesHeld = true;
                // The host is read once the routes are this tunnel's: a tunnel of before has
                // taken its device (and its address) back by then.
                refused = refusedNetwork(plan, request, HostNetwork::current(request.address));
            }
            if (!routesHeld) {
                answer = {{"type", "refused"}, {"error", busy}};
            } else if (refused) {
                // Nothing is set up; the tunnel ends with the service's own closing message,
                // whatever the process says after.
                char text[kClosingMax];
                std::snprintf(text, sizeof text, CORLITH_CLOSING_NETWORK_REFUSED_FMT, refused->c_str());
                refusedClosing = text;
                logf(LogLevel::Warn, "The tunnel process asked for a network the service refuses: %s. Ending it.", refused->c_str());
                answer = {{"type", "refused"}, {"error", *refusedClosing}};
            } else {
                try {
                    const NetworkSetup setup = network.configure(plan);
                    answer = {{"type", "configured"}, {"device", setup.device}, {"dns", setup.dns}};
                    fd = setup.fd;
                    std::string routeText;
                    for (const auto &r : plan.routes)
                        routeText += (routeText.empty() ? "" : ", ") + r.text();
                    std::lock_guard lock(m_board->mutex);
                    m_board->gatewayAddress = plan.gatewayAddress;
                    m_board->device = setup.device;
                    m_board->tunnelAddress = plan.address + (plan.netmask.empty() ? "" : "/" + plan.netmask);
                    m_board->routes = plan.routes.empty() ? "all traffic" : routeText;
                    m_board->dns = setup.dns;
                    configured = true;
                    HostWatch::Events events;
                    events.gateway = plan.gatewayAddress;
                    events.tunnelIndex = int(if_nametoindex(setup.device.c_str()));
                    events.pathAtSetup = network.pathAtSetup();
                    events.pathChanged = [&network, socket](bool asBefore) {
                        network.followGateway();
                        sendMessage(socket, asBefore ? R"({"type":"reconnect","unlessConnected":true})"
                                                     : R"({"type":"reconnect"})");
                    };
                    events.pathLost = [socket] { sendMessage(socket, R"({"type":"reconnect"})"); };
                    events.watchSleep = true;
                    events.sleeping = [socket](bool sleeping) {
                        sendMessage(socket, sleeping ? R"({"type":"sleep"})" : R"({"type":"wake"})");
                    };
                    watch = std::make_unique<HostWatch>(std::move(events));
                } catch (const Failure &f) {
                    answer = {{"type", "refused"}, {"error", f.what()}};
                }
            }
            sendMessage(socket, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), fd);
            if (refusedClosing && !cancelSent) {
                // The process logs off at the gateway and ends; one that does not is ended.
                sendMessage(socket, R"({"type":"cancel"})");
                cancelSent = true;
                cancelledAt = std::chrono::steady_clock::now();
            }
            break;
        }
        case TunnelChildChecker::Message::Kind::Status: {
            if (!configured)
                break;
            bool nowUp = false;
            std::string changedTo;
            {
                std::lock_guard lock(m_board->mutex);
                auto &b = *m_board;
                if (b.state != m.status.state)
                    changedTo = m.status.state;
                b.state = m.status.state;
                b.transport = m.status.transport;
                b.cipher = m.status.cipher;
                b.bytesSent = std::max(b.bytesSent, m.status.bytesSent);
                b.bytesReceived = std::max(b.bytesReceived, m.status.bytesReceived);
                b.packetsSent = std::max(b.packetsSent, m.status.packetsSent);
                b.packetsReceived = std::max(b.packetsReceived, m.status.packetsReceived);
                if (!up && b.state == "connected") {
                    up = nowUp = true;
                    b.connectedSince = nowIso();
                }
            }
            if (nowUp && m_onConnected)
                m_onConnected();
            if (up && !changedTo.empty() && m_onStateChanged)
                m_onStateChanged(changedTo);
            break;
        }
        case TunnelChildChecker::Message::Kind::Closing:
            closing = m.closing;
            break;
        }
    }
    if (refusedClosing)
        return *refusedClosing;
    if (closing)
        return *closing;
    return isCancelled() ? std::string() : kDied;
}

} // namespace tessaway::corlith

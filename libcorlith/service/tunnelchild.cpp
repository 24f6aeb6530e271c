// corlith-tunnel: the part of a corlithd tunnel that speaks to the gateway (libopenconnect, TLS,
// DTLS), in a process of its own with no privileges. corlithd starts one per tunnel, already
// dropped to an unprivileged uid with no groups, no capabilities (bounding set empty) and
// no_new_privs, with a clean environment and these descriptors only: 0 and 1 /dev/null, 2 a pipe
// that corlithd reads into its log (each line under its own prefix naming this process), 3 a
// SOCK_SEQPACKET socket to corlithd. Nothing comes through argv or the
// environment but the log level (--debug) and the reconnect bound (--reconnect-bound=SECONDS),
// both the service's own options. It puts itself under a system call filter before it reads
// the request (tunnelfilter.h): the tun device it is handed can pass packets, nothing more.
//
// Over the socket, one JSON object per message:
//   corlithd -> here: the tunnel request (first, as the bus caller sent it);
//                     {"type":"configured","device","dns"} with the tun device's descriptor, or
//                     {"type":"refused","error"}; {"type":"cancel"}; {"type":"stats"};
//                     {"type":"reconnect"} (the way to the gateway changed; with
//                     "unlessConnected": true it came back as it was);
//                     {"type":"sleep"} / {"type":"wake"} (the machine's sleep)
//   here -> corlithd: {"type":"configure",...} once the gateway has assigned the tunnel's
//                     address (see TunnelChildChecker); {"type":"status",...} whenever the
//                     figures change; {"type":"closing","text"} last.
// corlithd's side: tunnelprocess.cpp.
#include "log.h"
#include "session.h"
#include "tunnelfilter.h"
#include "tunnelnetwork.h"
#include "utf8.h"
#include "wipe.h"

#include <nlohmann/json.hpp>
#include <openconnect.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace tessaway::corlith;

namespace {

constexpr int kSocket = 3;

// The one way to corlithd: writes from two threads (the tunnel's configure, the status reports)
// are whole messages under a lock.
class Channel {
public:
    bool send(const std::string &text, int fd = -1)
    {
        std::lock_guard lock(m_mutex);
        return sendMessage(kSocket, text, fd);
    }

    // The answer to a configure request, handed over by the reader thread.
    struct Answer {
        bool ready = false;
        bool ok = false;
        int fd = -1;
        std::string device, dns, error;
    };
    std::mutex answerMutex;
    std::condition_variable answered;
    Answer answer;
    bool gone = false; // corlithd has closed its end

private:
    std::mutex m_mutex;
};

Channel g_channel;

// The network as corlithd sets it up: asks, and waits for the answer with the device.
class RemoteNetwork : public TunnelNetwork {
public:
    NetworkSetup configure(const NetworkPlan &wanted) override
    {
        // corlithd accepts addresses only as servers and host-name characters only in domains;
        // anything else the gateway sent is left out here, as the in-process setup ignores it.
        NetworkPlan plan = wanted;
        plan.dnsServers.clear();
        for (const auto &d : wanted.dnsServers) {
            unsigned char buf[16];
            if (plan.dnsServers.size() < 3 && d.size() <= 64 &&
                (inet_pton(AF_INET, d.c_str(), buf) == 1 || inet_pton(AF_INET6, d.c_str(), buf) == 1))
                plan.dnsServers.push_back(d);
        }
        std::string domains, word;
        for (const char *c = wanted.domain.c_str();; ++c) {
            if (*c && *c != ' ' && *c != ',' && *c != ';') {
                word += *c;
                continue;
            }
            const bool hostName = std::all_of(word.begin(), word.end(), [](unsigned char ch) {
                return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_';
            });
            if (!word.empty() && hostName && domains.size() + word.size() < 1000)
                domains += (domains.empty() ? "" : " ") + word;
            word.clear();
            if (!*c)
                break;
        }
        plan.domain = domains;
        if (!g_channel.send(configureMessage(plan)))
            throw Failure("The tunnel could not be set up: the connection service does not answer.");
        std::unique_lock lock(g_channel.answerMutex);
        g_channel.answered.wait(lock, [] { return g_channel.answer.ready || g_channel.gone; });
        if (!g_channel.answer.ready)
            throw Failure("The tunnel could not be set up: the connection service does not answer.");
        if (!g_channel.answer.ok)
            throw Failure(g_channel.answer.error);
        m_fd = std::exchange(g_channel.answer.fd, -1);
        return NetworkSetup{m_fd, g_channel.answer.device, g_channel.answer.dns};
    }

    // corlithd takes the device, routes and DNS back once this process has ended.
    void close() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    ~RemoteNetwork() override { close(); }

private:
    int m_fd = -1;
};

// Sends the tunnel's state and figures to corlithd when they have changed since last sent.
// Two threads report (a change of state, and the reader's round every 100 ms): each reads the
// board and sends under one lock, so that a report read before a change is never sent after
// the change's own (corlithd would take the older state back, and tell the owner of a
// reconnect twice).
void report(Session &session)
{
    static std::mutex mutex;
    static std::string lastSent;
    std::lock_guard sending(mutex);
    ChildStatus s;
    {
        const auto board = session.board();
        std::lock_guard lock(board->mutex);
        if (board->state != "connected" && board->state != "reconnecting")
            return;
        s.state = board->state;
        s.transport = board->transport;
        s.cipher = board->cipher;
        s.bytesSent = board->bytesSent;
        s.bytesReceived = board->bytesReceived;
        s.packetsSent = board->packetsSent;
        s.packetsReceived = board->packetsReceived;
    }
    for (auto &c : s.cipher)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    s.cipher = validUtf8(s.cipher.substr(0, 120));
    std::string text = statusMessage(s);
    if (text != lastSent && g_channel.send(text))
        lastSent = std::move(text);
}

// Reads corlithd's messages (after the request) until the tunnel ends (`ended` is written),
// and reports the tunnel's figures whenever they change (checked every 100 ms, and at once when
// it is up).
void serve(Session &session, std::atomic<bool> &done, int ended)
{
    while (!done) {
        pollfd p[2] = {{kSocket, POLLIN, 0}, {ended, POLLIN, 0}};
        const int n = poll(p, 2, 100);
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            int fd = -1;
            const auto got = receiveMessage(kSocket, kParentMessageMax, &fd);
            nlohmann::json j;
            if (got && !got->oversized)
                j = nlohmann::json::parse(got->text, nullptr, false);
            const std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
            const auto textOf = [&j](const char *k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
            if (!got || type.empty()) {
                // corlithd ended (or talks nonsense): end the tunnel, which tells the gateway.
                if (fd >= 0)
                    ::close(fd);
                {
                    std::lock_guard lock(g_channel.answerMutex);
                    g_channel.gone = true;
                }
                g_channel.answered.notify_all();
                session.cancel();
                if (!got)
                    break;
            } else if (type == "cancel") {
                session.cancel();
            } else if (type == "stats") {
                session.requestStats();
            } else if (type == "reconnect") {
                const auto unless = j.find("unlessConnected");
                if (unless != j.end() && unless->is_boolean() && unless->get<bool>())
                    session.reconnectUnlessConnected();
                else
                    session.reconnectNow();
            } else if (type == "sleep" || type == "wake") {
                session.sleep(type == "sleep");
            } else if (type == "configured" || type == "refused") {
                {
                    std::lock_guard lock(g_channel.answerMutex);
                    auto &a = g_channel.answer;
                    a.ready = true;
                    a.ok = type == "configured" && fd >= 0;
                    a.fd = a.ok ? fd : -1;
                    a.device = textOf("device");
                    a.dns = textOf("dns");
                    a.error = type == "refused" ? textOf("error") : "The tunnel device is unavailable.";
                }
                if (fd >= 0 && type != "configured")
                    ::close(fd);
                g_channel.answered.notify_all();
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        report(session);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // It holds the session cookie: no core dump, and no other process of its uid reads its
    // memory (execve made it dumpable again).
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    LogLevel level = LogLevel::Info;
    int boundSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--debug") == 0) {
            level = LogLevel::Debug;
        } else if (std::strncmp(argv[i], "--reconnect-bound=", 18) == 0 && std::atoi(argv[i] + 18) > 0) {
            boundSeconds = std::atoi(argv[i] + 18);
        } else {
            std::fprintf(stderr, "corlith-tunnel is started by corlithd only\n");
            return 2;
        }
    }
    Log::init();
    Log::configure(level, "");
    // Only as corlithd starts it: never with privileges.
    if (getuid() == 0 || geteuid() == 0 || prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
        logf(LogLevel::Error, "corlith-tunnel refuses to run with privileges");
        // Ends here and now: nothing is set up yet, and no exit handler of a library runs with
        // these ids (a sanitized build's leak check cannot even look at a process of mixed ids).
        _exit(2);
    }
    // Under a filter of its own before libopenconnect is set up or the request read (however the
    // service was started), so that the tunnel's device cannot be kept, handed to another user
    // or changed.
    if (std::string why; !installTunnelFilter(why)) {
        logf(LogLevel::Error, "corlith-tunnel cannot put itself under its system call filter (%s)", why.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Started ahead of its tunnel: the TLS library is set up while nobody waits.
    openconnect_init_ssl();
    int fd = -1;
    auto request = receiveMessage(kSocket, kTunnelRequestMax, &fd);
    if (fd >= 0)
        ::close(fd);
    if (!request || request->oversized)
        return 1;
    Session session;
    session.setTellApplication(false);
    session.setNetwork(std::make_unique<RemoteNetwork>());
    session.setOnConnected([&session] { report(session); });
    // corlithd hears of each change of state at once (it tells the owner, and its Status says so).
    session.setOnStateChanged([&session](const std::string &) { report(session); });
    if (boundSeconds > 0)
        session.setReconnectBound(std::chrono::seconds(boundSeconds));
    std::atomic<bool> done{false};
    const int ended = eventfd(0, EFD_CLOEXEC);
    if (ended < 0)
        return 1;
    std::thread reader([&] { serve(session, done, ended); });
    std::string closing = session.runTunnel(request->text);
    wipe(request->text);
    done = true;
    const uint64_t one = 1;
    (void)!write(ended, &one, sizeof one); // the reader stops now, not at its next round
    reader.join();
    // One line, bounded: corlithd refuses control characters and longer texts.
    for (auto &c : closing)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    if (closing.size() > kClosingMax - 8)
        closing = validUtf8(closing.substr(0, kClosingMax - 8));
    g_channel.send(closingMessage(closing));
    return 0;
}

// The engine proper (libcorlith-engine.so), behind the four C entry points of libcorlith.so
// (src/api.cpp), which loads it on the first connect. A registry of live sessions ties them
// together: a connect joins it in begin(), before anything else, and a disconnect cancels every
// session in it at that moment. So a disconnect reaches every connect that began before it, even
// one still setting up, and never one that begins after it.
#include "enginetable.h"

#include "dns.h"
#include "log.h"
#include "connection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaway::corlith {
namespace {

std::mutex g_mutex;
std::vector<Connection *> g_live;              // sessions inside vpnConnect
std::shared_ptr<const StatusBoard> g_board; // of the most recent connect
Connection *g_latest = nullptr;                // its session while it runs
std::mutex g_statusMutex;
std::string g_statusText; // vpnStatus's answer, kept until its next call

} // namespace
} // namespace tessaway::corlith

using namespace tessaway::corlith;

namespace {

void initLogger()
{
    Log::init();
    logf(LogLevel::Info, "libcorlith engine ready");
    SystemDns::restoreLeftover(); // DNS left changed by an engine whose process was ended

}

thread_local std::string t_closing; // valid until this thread's next vpnConnect

void *begin(const char *request, const char **closing)
{
    auto session = std::make_unique<Connection>();
    {
        std::lock_guard lock(g_mutex);
        // One connection at a time: a second one would stack its routes on the first's, and
        // once either ended the other would report a tunnel that no longer carries its
        // traffic. A connect that meets one that is not being ended is refused at once and
        // touches nothing (not even the status report, which stays the running one's). One
        // that meets only connections being ended goes ahead; it waits for their routes to
        // be taken back before it sets up its own.
        if (std::any_of(g_live.begin(), g_live.end(), [](const Connection *s) { return !s->isCancelled(); })) {
            if (request) // the request carries secrets: wiped before it is given back
                OPENSSL_cleanse(const_cast<char *>(request), std::strlen(request));
            std::free(const_cast<char *>(request));
            logf(LogLevel::Warn, "A connect was refused: another connection is up");
            t_closing = "Another VPN connection is already up; disconnect it before connecting again.";
            *closing = t_closing.c_str();
            return nullptr;
        }
        g_live.push_back(session.get());
        g_board = session->board();
        g_latest = session.get();
    }
    return session.release();
}

const char *run(void *connection, const char *request)
{
    std::unique_ptr<Connection> session(static_cast<Connection *>(connection));
    t_closing = session->run(request);
    std::free(const_cast<char *>(request)); // the caller hands the buffer over
    {
        std::lock_guard lock(g_mutex);
        std::erase(g_live, session.get());
        if (g_latest == session.get())
            g_latest = nullptr;
    }
    session.reset();
    return t_closing.c_str();
}

void disconnect()
{
    // Cheap and harmless when repeated: a session already cancelled is skipped, and only a
    // disconnect that ends something is logged.
    std::lock_guard lock(g_mutex);
    size_t ended = 0;
    for (Connection *s : g_live)
        ended += s->cancel() ? 1 : 0;
    if (ended)
        logf(LogLevel::Info, "Disconnect requested (%zu connection(s) ended)", ended);
}

const char *status()
{
    std::shared_ptr<const StatusBoard> board;
    {
        std::lock_guard lock(g_mutex);
        board = g_board;
        // Figures for the next call; this one answers at once with what is known.
        if (g_latest)
            g_latest->requestStats();
    }
    std::lock_guard lock(g_statusMutex);
    g_statusText = board ? board->json()
                         : R"({"state":"disconnected","Stat":{"bytesSent":0,"bytesReceived":0}})";
    return g_statusText.c_str();
}

constexpr CorlithEngineV1 kTable{initLogger, begin, run, disconnect, status};

} // namespace

extern "C" __attribute__((visibility("default"))) const CorlithEngineV1 *corlithEngineV1()
{
    return &kTable;
}

// A stand-in for the VPN engine library, built as libcorlith.so in several variants (see
// CMakeLists.txt). It exports the four engine entry points plus a testengine_* control API.
//
// vpnConnect records its request and blocks until the test finishes it or vpnDisconnect is
// called; every entry-point call is recorded in order. Like the real engine it owns the request
// buffer it is handed and frees it (std::free) when it returns. Optional environment, read once:
//   TESTENGINE_LOG     file to which one line per entry-point call is appended
//                      ("initLogger", "vpnConnect <request>", "vpnDisconnect", "vpnStatus")
//   TESTENGINE_STATUS  the status report vpnStatus returns (default: zero traffic)
//   TESTENGINE_CONTROL path of a Unix stream socket on which the engine takes line commands
//                      from another process (see handleCommand); it listens from the first
//                      call into the library on (initLogger, for the application)

#include "testengine_api.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kDefaultStatus[] = R"({"Stat":{"bytesSent":0,"bytesReceived":0}})";

struct BlockedConnect
{
    bool finished = false;
    std::optional<std::string> result; // none: return null
};

struct Engine
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<BlockedConnect>> blocked; // oldest first
    std::vector<std::string> calls;
    std::vector<std::string> requests;
    std::optional<std::string> status = std::string(kDefaultStatus);
    std::string statusReturned; // what the last vpnStatus returned points into
    bool disconnectEndsConnects = true;
    std::string logPath;
    bool envRead = false;
};

Engine &engine()
{
    static Engine *instance = new Engine; // never destroyed: blocked threads may outlive exit
    return *instance;
}

void startControlServer(const std::string &path);

// Caller holds the lock.
void readEnvironment(Engine &e)
{
    if (e.envRead)
        return;
    e.envRead = true;
    if (const char *log = std::getenv("TESTENGINE_LOG"))
        e.logPath = log;
    if (const char *status = std::getenv("TESTENGINE_STATUS"))
        e.status = std::string(status);
    if (const char *control = std::getenv("TESTENGINE_CONTROL"); control && *control)
        startControlServer(control);
}

// Caller holds the lock.
void record(Engine &e, const char *name, const std::string *request = nullptr)
{
    readEnvironment(e);
    e.calls.emplace_back(name);
    if (request)
        e.requests.push_back(*request);
    if (!e.logPath.empty()) {
        if (FILE *f = std::fopen(e.logPath.c_str(), "a")) {
            std::fputs(name, f);
            if (request) {
                std::fputc(' ', f);
                std::fwrite(request->data(), 1, request->size(), f);
            }
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    e.changed.notify_all();
}

// Caller holds the lock. Ends up to `count` blocked connects, oldest first.
int finish(Engine &e, int count, const char *bytes, size_t size)
{
    int done = 0;
    while (done < count && !e.blocked.empty()) {
        auto c = e.blocked.front();
        e.blocked.pop_front();
        c->finished = true;
        if (bytes)
            c->result = std::string(bytes, size);
        ++done;
    }
    e.changed.notify_all();
    return done;
}

// ---- Cross-process control ----
// One command per line, one reply line each:
//   blocked            -> number of blocked vpnConnect calls
//   wait-blocked N MS  -> "1" once N are blocked, "0" after MS milliseconds
//   finish TEXT        -> ends the oldest blocked vpnConnect with TEXT (rest of the line)
//   finish-all TEXT    -> ends all of them with TEXT
//   finish-null        -> ends the oldest with a null return
//   status TEXT        -> sets the status report; "status-null" makes vpnStatus return null
//   calls              -> the recorded call names joined by ","
//   reset              -> testengine_reset()
std::string handleCommand(const std::string &line)
{
    auto arg = [&](size_t skip) { return line.size() > skip ? line.substr(skip) : std::string(); };
    if (line == "blocked")
        return std::to_string(testengine_blocked_count());
    if (line.rfind("wait-blocked ", 0) == 0) {
        int n = 0, ms = 0;
        std::sscanf(line.c_str() + 13, "%d %d", &n, &ms);
        return testengine_wait_blocked(n, ms) ? "1" : "0";
    }
    if (line.rfind("finish-all", 0) == 0) {
        const std::string text = arg(11);
        return std::to_string(testengine_finish_all(text.data(), text.size()));
    }
    if (line == "finish-null")
        return std::to_string(testengine_finish_oldest(nullptr, 0));
    if (line.rfind("finish", 0) == 0) {
        const std::string text = arg(7);
        return std::to_string(testengine_finish_oldest(text.data(), text.size()));
    }
    if (line == "status-null") {
        testengine_set_status(nullptr);
        return "ok";
    }
    if (line.rfind("status ", 0) == 0) {
        testengine_set_status(arg(7).c_str());
        return "ok";
    }
    if (line == "calls") {
        std::string joined;
        for (size_t i = 0, n = testengine_call_count(); i < n; ++i)
            joined += (i ? "," : "") + std::string(testengine_call_name(i));
        return joined;
    }
    if (line == "reset") {
        testengine_reset();
        return "ok";
    }
    return "unknown command";
}

void serveClient(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, size_t(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string reply = handleCommand(pending.substr(0, end)) + "\n";
            pending.erase(0, end + 1);
            if (::write(fd, reply.data(), reply.size()) < 0)
                break;
        }
    }
    ::close(fd);
}

void startControlServer(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    // Lives as long as the process, like the engine itself.
    std::thread([fd] {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::thread(serveClient, client).detach();
        }
    }).detach();
}

} // namespace

// ---- Engine entry points ----

#ifndef TESTENGINE_NO_INITLOGGER
ENGINE_EXPORT void initLogger(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    record(e, "initLogger");
}
#endif

#ifndef TESTENGINE_NO_VPNCONNECT
ENGINE_EXPORT const char *vpnConnect(const char *request)
{
    // Per thread: each connect runs on its own worker, which reads the text right away.
    thread_local std::string returned;
    Engine &e = engine();
    std::unique_lock lock(e.mutex);
    const std::string text = request ? std::string(request) : std::string();
    record(e, "vpnConnect", &text);
    auto self = std::make_shared<BlockedConnect>();
    e.blocked.push_back(self);
    e.changed.notify_all();
    e.changed.wait(lock, [&] { return self->finished; });
    // The caller handed the buffer over: freed last, just before returning, so that a caller
    // that frees it again frees it twice in a row and the allocator sees it.
    const char *result = nullptr;
    if (self->result) {
        returned = *self->result;
        result = returned.c_str();
    }
    lock.unlock();
    std::free(const_cast<char *>(request));
    return result;
}
#endif

ENGINE_EXPORT void vpnDisconnect(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    record(e, "vpnDisconnect");
    if (e.disconnectEndsConnects)
        finish(e, int(e.blocked.size()), "", 0);
}

#ifndef TESTENGINE_NO_VPNSTATUS
ENGINE_EXPORT const char *vpnStatus(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    record(e, "vpnStatus");
    if (!e.status)
        return nullptr;
    e.statusReturned = *e.status;
    return e.statusReturned.c_str();
}
#endif

// ---- Control API ----

ENGINE_EXPORT void testengine_reset(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    readEnvironment(e);
    finish(e, int(e.blocked.size()), "", 0);
    e.calls.clear();
    e.requests.clear();
    const char *status = std::getenv("TESTENGINE_STATUS");
    e.status = std::string(status ? status : kDefaultStatus);
    e.disconnectEndsConnects = true;
}

ENGINE_EXPORT int testengine_blocked_count(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    return int(e.blocked.size());
}

ENGINE_EXPORT int testengine_wait_blocked(int count, int timeoutMs)
{
    Engine &e = engine();
    std::unique_lock lock(e.mutex);
    return e.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return int(e.blocked.size()) >= count; })
        ? 1
        : 0;
}

ENGINE_EXPORT int testengine_finish_oldest(const char *bytes, size_t size)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    return finish(e, 1, bytes, size);
}

ENGINE_EXPORT int testengine_finish_all(const char *bytes, size_t size)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    return finish(e, int(e.blocked.size()), bytes, size);
}

ENGINE_EXPORT void testengine_set_status(const char *text)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    readEnvironment(e);
    e.status = text ? std::optional<std::string>(text) : std::nullopt;
}

ENGINE_EXPORT void testengine_set_disconnect_ends_connects(int ends)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    e.disconnectEndsConnects = ends != 0;
}

ENGINE_EXPORT size_t testengine_call_count(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    return e.calls.size();
}

ENGINE_EXPORT const char *testengine_call_name(size_t index)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    return index < e.calls.size() ? e.calls[index].c_str() : nullptr;
}

ENGINE_EXPORT size_t testengine_request_count(void)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    return e.requests.size();
}

ENGINE_EXPORT const char *testengine_request(size_t index, size_t *size)
{
    Engine &e = engine();
    const std::lock_guard lock(e.mutex);
    if (index >= e.requests.size())
        return nullptr;
    if (size)
        *size = e.requests[index].size();
    return e.requests[index].data();
}

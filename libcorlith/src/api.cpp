// The four C entry points of libcorlith.so, the library the application loads at start. It is
// kept light: the engine proper (the session code with libopenconnect and its ~20 libraries,
// OpenSSL, libdbus) is libcorlith-engine.so beside it (src/engine.cpp), loaded on the first
// vpnConnect. Until then vpnStatus and vpnDisconnect answer here, as the engine would with no
// connection, and initLogger does its work with this library's own copy of the log and of the
// DNS restore.
//
// The engine is opened only by the absolute path of the folder this very library was loaded
// from (the loader's record of it, through dladdr of one of its own variables): no environment
// variable, search path or current directory has a say.
//
// Disconnect ordering across the two: a vpnConnect notes the number of disconnects on entry and
// joins the engine's registry (begin) under g_mutex, the same lock vpnDisconnect counts and
// forwards under. So a disconnect that comes after a vpnConnect was entered either comes before
// it joined (the count moved: it ends without connecting, as a cancelled connect does) or after
// (the engine cancels it), whether the engine was loaded by then or not.
#include "corlith.h"

#include "dns.h"
#include "enginetable.h"
#include "log.h"
#include "utf8.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tessaway::corlith {
namespace {

std::mutex g_loadMutex;                           // loading the engine; initLogger without it
void *g_handle = nullptr;                         // the engine's, once loaded
std::atomic<const CorlithEngineV1 *> g_engine{nullptr};
std::atomic<int> g_inside{0};                     // vpnConnect calls running

std::mutex g_mutex;                               // disconnect ordering (above)
unsigned long g_disconnects = 0;

const char *const kNoConnection = R"({"state":"disconnected","Stat":{"bytesSent":0,"bytesReceived":0}})";

void wipeAndFree(const char *request)
{
    if (request) // the request carries secrets
        explicit_bzero(const_cast<char *>(request), std::strlen(request));
    std::free(const_cast<char *>(request));
}

// The folder this library was loaded from, with its trailing '/'; empty when the loader's record
// of it is not an absolute path (then the engine is not looked for anywhere else).
std::string ownFolder()
{
    Dl_info info{};
    if (!dladdr(static_cast<const void *>(&g_loadMutex), &info) || !info.dli_fname || info.dli_fname[0] != '/')
        return {};
    std::string path = info.dli_fname;
    return path.substr(0, path.rfind('/') + 1);
}

// The engine, loaded on the first call; null with `error` set when it cannot be. A failed load is
// tried again on the next connect.
const CorlithEngineV1 *engine(std::string &error)
{
    if (const CorlithEngineV1 *loaded = g_engine.load())
        return loaded;
    std::lock_guard lock(g_loadMutex);
    if (const CorlithEngineV1 *loaded = g_engine.load())
        return loaded;
    const std::string folder = ownFolder();
    if (folder.empty()) {
        error = "the folder of libcorlith.so is not known";
        return nullptr;
    }
    const std::string path = folder + CORLITH_ENGINE_FILE;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *text = dlerror();
        error = text ? text : path + ": unknown reason";
        return nullptr;
    }
    auto entry = reinterpret_cast<CorlithEngineEntry>(dlsym(handle, CORLITH_ENGINE_ENTRY));
    const CorlithEngineV1 *table = entry ? entry() : nullptr;
    if (!table) {
        dlclose(handle);
        error = path + " has no " CORLITH_ENGINE_ENTRY;
        return nullptr;
    }
    logf(LogLevel::Debug, "Engine loaded from %s", path.c_str());
    g_handle = handle;
    g_engine.store(table);
    return table;
}

// The engine goes with this library, unless a connection is still running in it.
__attribute__((destructor)) void unloadEngine()
{
    if (g_handle && g_inside.load() == 0)
        dlclose(g_handle);
}

} // namespace
} // namespace tessaway::corlith

using namespace tessaway::corlith;

extern "C" __attribute__((visibility("default"))) void initLogger(void)
{
    std::lock_guard lock(g_loadMutex); // the engine is not loaded meanwhile
    if (const CorlithEngineV1 *loaded = g_engine.load()) {
        loaded->initLogger();
        return;
    }
    Log::init();
    logf(LogLevel::Info, "libcorlith engine ready");
    SystemDns::restoreLeftover(); // DNS left changed by an engine whose process was ended
}

extern "C" __attribute__((visibility("default"))) const char *vpnConnect(const char *request)
{
    thread_local std::string closing; // valid until this thread's next vpnConnect
    struct Inside {
        Inside() { ++g_inside; }
        ~Inside() { --g_inside; }
    } inside;
    unsigned long disconnects;
    {
        std::lock_guard lock(g_mutex);
        disconnects = g_disconnects;
    }
    std::string error;
    const CorlithEngineV1 *loaded = engine(error);
    if (!loaded) {
        wipeAndFree(request);
        logf(LogLevel::Error, "The VPN engine could not be loaded: %s", error.c_str());
        closing = validUtf8("The VPN engine could not be loaded (" + error + "); reinstall Tessaway.");
        return closing.c_str();
    }
    void *connection = nullptr;
    const char *refusal = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (g_disconnects != disconnects) { // ended before it began
            wipeAndFree(request);
            closing.clear();
            return closing.c_str();
        }
        connection = loaded->begin(request, &refusal);
    }
    if (!connection)
        return refusal;
    return loaded->run(connection, request);
}

extern "C" __attribute__((visibility("default"))) void vpnDisconnect(void)
{
    std::lock_guard lock(g_mutex);
    ++g_disconnects;
    if (const CorlithEngineV1 *loaded = g_engine.load())
        loaded->disconnect();
}

extern "C" __attribute__((visibility("default"))) const char *vpnStatus(void)
{
    if (const CorlithEngineV1 *loaded = g_engine.load())
        return loaded->status();
    return kNoConnection; // no connect yet: nothing to report
}

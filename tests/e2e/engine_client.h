// Test-side access to the engine: loads libcorlith.so the way the application does (dlopen by
// path, four symbols), runs vpnConnect on a worker thread of its own, and reads the lab's
// description from the LAB_* variables set by lab.sh.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaway::e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The engine's file: this build's libcorlith.so unless a driver names another before its first
// call (engine_caller, for the installed one).
inline const char *&enginePath()
{
    static const char *path = CORLITH_PATH;
    return path;
}

struct EngineApi {
    void (*initLogger)() = nullptr;
    const char *(*vpnConnect)(const char *) = nullptr;
    void (*vpnDisconnect)() = nullptr;
    const char *(*vpnStatus)() = nullptr;

    static EngineApi &get()
    {
        static EngineApi api = [] {
            EngineApi a;
            void *h = dlopen(enginePath(), RTLD_NOW | RTLD_LOCAL);
            if (!h)
                throw std::runtime_error(std::string("cannot load the engine: ") + dlerror());
            a.initLogger = reinterpret_cast<void (*)()>(dlsym(h, "initLogger"));
            a.vpnConnect = reinterpret_cast<const char *(*)(const char *)>(dlsym(h, "vpnConnect"));
            a.vpnDisconnect = reinterpret_cast<void (*)()>(dlsym(h, "vpnDisconnect"));
            a.vpnStatus = reinterpret_cast<const char *(*)()>(dlsym(h, "vpnStatus"));
            if (!a.initLogger || !a.vpnConnect || !a.vpnDisconnect || !a.vpnStatus)
                throw std::runtime_error("the engine lacks an entry point");
            a.initLogger();
            return a;
        }();
        return api;
    }
};

inline std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A connect request shaped like the application's: every member present, in its order.
inline Json baseRequest(const std::string &logPath)
{
    Json r;
    r["logLevel"] = "Debug";
    r["logPath"] = logPath;
    r["username"] = "alice";
    r["password"] = "alice-Secr3t";
    r["group"] = nullptr;
    r["certificate"] = nullptr;
    r["certKey"] = nullptr;
    r["caCert"] = readFile(env("LAB_DIR") + "/ca.pem");
    r["insecureSkipVerify"] = false;
    r["ciscoCompat"] = true;
    r["noDtls"] = false;
    r["routes"] = nullptr;
    r["host"] = env("LAB_GATEWAY");
    r["serverCert"] = nullptr;
    r["secretKey"] = nullptr;
    r["computerName"] = "lab-client";
    r["deviceType"] = "linux";
    return r;
}

// One vpnConnect on its own thread, like the application's connect worker: the request is
// handed over in a malloc'd buffer that the engine frees.
class Connection {
public:
    explicit Connection(const std::string &requestText)
    {
        char *buf = static_cast<char *>(std::malloc(requestText.size() + 1));
        std::memcpy(buf, requestText.c_str(), requestText.size() + 1);
        m_result = std::async(std::launch::async, [buf] { return std::string(EngineApi::get().vpnConnect(buf)); });
    }
    explicit Connection(const Json &request) : Connection(request.dump()) {}
    ~Connection()
    {
        if (m_result.valid() && m_result.wait_for(0s) != std::future_status::ready) {
            EngineApi::get().vpnDisconnect();
            m_result.wait_for(20s);
        }
    }
    bool finished(std::chrono::milliseconds within = 0ms) { return m_result.wait_for(within) == std::future_status::ready; }
    std::string result() { return m_result.get(); }

private:
    std::future<std::string> m_result;
};

inline Json status()
{
    return Json::parse(EngineApi::get().vpnStatus());
}

// Polls the status until `state`, or until the connection ends or time runs out.
inline bool waitForState(Connection &c, const std::string &state, std::chrono::milliseconds timeout = 15s,
                         std::chrono::milliseconds poll = 20ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (status().value("state", "") == state)
            return true;
        if (c.finished(poll))
            return false;
    }
    return false;
}

// Waits until the engine has taken the connect on (its report leaves "disconnected").
inline bool waitForEntry(Connection &c, std::chrono::milliseconds timeout = 5s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (status().value("state", "disconnected") != "disconnected")
            return true;
        if (c.finished(1ms))
            return false;
    }
    return false;
}

inline std::string run(const std::string &command)
{
    std::string out;
    if (FILE *p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Leftovers already reported (by the test case that left them), which later cases ignore, so
// that one leak fails one case and not every case after it.
inline std::set<std::string> &knownLeftovers()
{
    static std::set<std::string> s;
    return s;
}

// One entry of occtl's JSON listings ("show users", "show sessions valid"). occtl writes a
// trailing comma after the last member, so the entries are read field by field.
struct GatewayEntry {
    std::string key; // "ID" of a user (worker), "Session" of a session
    std::string username, state;
};

inline std::string occtlField(const std::string &object, const std::string &name)
{
    const size_t p = object.find("\"" + name + "\":");
    if (p == std::string::npos)
        return "";
    size_t b = object.find_first_not_of(" \t", p + name.size() + 3);
    if (b == std::string::npos)
        return "";
    if (object[b] == '"') {
        const size_t e = object.find('"', b + 1);
        return object.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
    }
    return object.substr(b, object.find_first_of(",\n}", b) - b);
}

inline std::vector<GatewayEntry> gatewayEntries(const std::string &occtlSocket, const std::string &what)
{
    const std::string out = run("occtl -s " + occtlSocket + " -j show " + what);
    std::vector<GatewayEntry> entries;
    for (size_t b = out.find('{'); b != std::string::npos; b = out.find('{', b + 1)) {
        const size_t e = out.find('}', b);
        const std::string object = out.substr(b, e == std::string::npos ? std::string::npos : e - b);
        GatewayEntry g{occtlField(object, what == "users" ? "ID" : "Session"), occtlField(object, "Username"),
                       occtlField(object, "State")};
        if (!g.key.empty() && !knownLeftovers().count(occtlSocket + "/" + g.key))
            entries.push_back(g);
    }
    return entries;
}

// Sessions the gateway still holds: "sessions valid" lists logged-in cookies, also those
// without a tunnel; "users" lists workers, also those still before their login.
inline int gatewaySessions(const std::string &occtlSocket, const char *what = "sessions valid")
{
    return int(gatewayEntries(occtlSocket, what).size());
}

inline bool waitForNoSessions(const std::string &occtlSocket, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (gatewaySessions(occtlSocket) == 0 && gatewaySessions(occtlSocket, "users") == 0)
            return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Returns "" when the gateway holds nothing; otherwise describes what it holds, ends the
// workers (occtl disconnect id) and records every leftover as known.
inline std::string clearGateway(const std::string &occtlSocket)
{
    if (waitForNoSessions(occtlSocket))
        return "";
    std::string report;
    for (const char *what : {"users", "sessions valid"}) {
        for (const auto &g : gatewayEntries(occtlSocket, what)) {
            report += std::string(report.empty() ? "" : "; ") + what + ": " + g.key + " " + g.username + " (" + g.state + ")";
            if (std::string(what) == "users")
                run("occtl -s " + occtlSocket + " disconnect id " + g.key);
            knownLeftovers().insert(occtlSocket + "/" + g.key);
        }
    }
    return report.empty() ? "" : report;
}
inline bool deviceExists(const std::string &name)
{
    return !name.empty() && std::ifstream("/sys/class/net/" + name + "/ifindex").good();
}

// A TCP connection attempt to a closed port: a refusal (RST) or an accept proves that packets
// go both ways (through the tunnel, for the gateway's tunnel address). Never ocserv's own port:
// that starts a pre-auth worker at the gateway which outlives the tunnel if the probe's FIN is
// still in flight when the tunnel closes.
inline bool roundTrip(const std::string &address)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    pollfd p{s, POLLOUT, 0};
    bool ok = false;
    if (poll(&p, 1, 3000) == 1) {
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l);
        ok = err == 0 || err == ECONNREFUSED;
    }
    close(s);
    return ok;
}

} // namespace tessaway::e2e

// Connect/disconnect stress against the lab gateway: each round starts vpnConnect on a worker
// thread and calls vpnDisconnect after a short, varying delay (repeating it until vpnConnect has
// returned, as the application does), so the disconnect lands in every stage of the connection
// (request parsing, TLS, login, tunnel set-up, running tunnel). Every round must end with ""
// and, at the end, the gateway must hold no session and no tun device may be left.
// Usage: engine_stress <rounds> (inside lab.sh).
#include "engine_client.h"

#include <cstdio>
#include <random>

using namespace tessaway::e2e;

int main(int argc, char **argv)
{
    if (env("LAB_DIR").empty()) {
        std::puts("SKIP: run through lab.sh");
        return 77;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string occtl = env("LAB_OCCTL_MAIN");
    Json req = baseRequest(env("LAB_DIR") + "/stress.log");
    req["logLevel"] = env("STRESS_LOG_LEVEL").empty() ? "Warn" : env("STRESS_LOG_LEVEL");
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    int failures = 0, reachedConnected = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= rounds; ++i) {
        {
            Connection c(req);
            // From here on the engine has the connect; the disconnect lands at a varying stage.
            if (!waitForEntry(c) && !c.finished()) {
                std::fprintf(stderr, "round %d: vpnConnect never started\n", i);
                return 1;
            }
            const int us = i % 10 == 0 ? -1 : delayUs(rng);
            if (us < 0) {
                if (waitForState(c, "connected", 10s))
                    ++reachedConnected;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(us));
                if (status().value("state", "") == "connected")
                    ++reachedConnected;
            }
            EngineApi::get().vpnDisconnect();
            // Like the application: the disconnect is repeated until vpnConnect has returned.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!c.finished(10ms) && std::chrono::steady_clock::now() < until)
                EngineApi::get().vpnDisconnect();
            if (!c.finished()) {
                std::fprintf(stderr, "round %d: vpnConnect did not return after vpnDisconnect\n", i);
                return 1;
            }
            const std::string r = c.result();
            if (!r.empty()) {
                ++failures;
                std::fprintf(stderr, "round %d: closing message \"%s\"\n", i, r.c_str());
            }
        }
        if (i % 100 == 0 || i == rounds) {
            const bool clean = waitForNoSessions(occtl, 5s);
            std::printf("%d rounds, %d reached connected, %.1f s, gateway %s\n", i, reachedConnected,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                        clean ? "clean" : "HOLDS SESSIONS");
            std::fflush(stdout);
            if (!clean) {
                std::fprintf(stderr, "%s", run("occtl -s " + occtl + " show sessions valid").c_str());
                return 1;
            }
        }
    }
    const std::string tun = run("ip -o link show type tun");
    if (!tun.empty()) {
        std::fprintf(stderr, "tun devices left:\n%s", tun.c_str());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}

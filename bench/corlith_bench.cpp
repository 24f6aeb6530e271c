// Engine side of the comparison in bench/run.sh: connects through libcorlith, prints the time
// from vpnConnect to a working tunnel, runs a command while the tunnel is up (iperf3), then
// disconnects. Usage (inside tests/e2e/lab.sh): corlith_bench <command...>
#include "../tests/e2e/engine_client.h"

#include <cstdio>
#include <cstdlib>

using namespace tessaway::e2e;

int main(int argc, char **argv)
{
    EngineApi::get();
    Json req = baseRequest(env("LAB_DIR") + "/bench.log");
    // BENCH_LOG_LEVEL=Info logs each step with its time, to see where a connect spends it.
    req["logLevel"] = std::getenv("BENCH_LOG_LEVEL") ? std::getenv("BENCH_LOG_LEVEL") : "Warn";
    req["username"] = "bob";
    req["password"] = "bob-Secr3t";
    req["group"] = "staff";
    const auto start = std::chrono::steady_clock::now();
    Connection c(req);
    if (!waitForState(c, "connected", 20s, 1ms)) { // fine polling: the wait is what is measured
        std::fprintf(stderr, "no connection: %s\n", c.finished() ? c.result().c_str() : "timeout");
        return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("connect_ms %.1f\n", ms);
    std::fflush(stdout);
    std::string cmd;
    for (int i = 1; i < argc; ++i)
        cmd += std::string(i > 1 ? " " : "") + argv[i];
    int rc = 0;
    if (!cmd.empty())
        rc = std::system(cmd.c_str());
    EngineApi::get().vpnDisconnect();
    c.finished(10s);
    return rc == 0 ? 0 : 1;
}

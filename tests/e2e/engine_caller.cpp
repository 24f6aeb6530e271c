// The engine as the application uses it (libcorlith.so, its four entry points), driven line by
// line from standard input by the tests, run as whichever user they choose:
//   engine_caller [engine file]   (default: this build's libcorlith.so)
//   connect <request>   vpnConnect on a thread of its own -> "closing <message>" when it returns
//   status              vpnStatus                         -> "status <report>"
//   disconnect          vpnDisconnect                     -> "disconnected"
#include "engine_client.h"

#include <cstdio>
#include <memory>
#include <poll.h>

using namespace tessaway::e2e;

namespace {

void printLine(std::string line)
{
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        enginePath() = argv[1];
    EngineApi::get();
    printLine("ready");
    std::unique_ptr<Connection> connection;
    std::string input;
    for (;;) {
        if (connection && connection->finished()) {
            printLine("closing " + connection->result());
            connection.reset();
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        input.append(buf, size_t(n));
        for (size_t nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
            const std::string line = input.substr(0, nl);
            input.erase(0, nl + 1);
            if (line.rfind("connect ", 0) == 0 && !connection)
                connection = std::make_unique<Connection>(line.substr(8));
            else if (line == "status")
                printLine(std::string("status ") + EngineApi::get().vpnStatus());
            else if (line == "disconnect") {
                EngineApi::get().vpnDisconnect();
                printLine("disconnected");
            }
        }
    }
    return 0;
}

// The logind stand-in of logind_standin.h as a process of its own, for bench/reconnect.sh: it
// owns org.freedesktop.login1 on $DBUS_SYSTEM_BUS_ADDRESS, prints "ready", then announces
// PrepareForSleep(true) for each line "sleep" and PrepareForSleep(false) for each line "wake" on
// standard input, printing "sent" once the bus has it.
#include "logind_standin.h"

#include <cstdio>
#include <iostream>

int main()
{
    try {
        tessaway::e2e::SleepAnnouncer logind(true);
        std::printf("ready\n");
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
            if (line != "sleep" && line != "wake")
                continue;
            logind.prepareForSleep(line == "sleep");
            std::printf("sent\n");
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

// Watches the host for what moves a tunnel's way to its gateway, on a thread of its own that
// lives as long as the object: the routes, addresses and links (rtnetlink), and the machine's
// sleep (logind's PrepareForSleep on the system bus, believed only from the owner of
// org.freedesktop.login1). The events are called on that thread.
#pragma once

#include "tun.h"

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tessaway::corlith {

class HostWatch {
public:
    struct Events {
        // The gateway's IPv4 address and the tunnel's device: the path to the gateway outside
        // the tunnel is watched ("": no network watch).
        std::string gateway;
        int tunnelIndex = 0;
        // The path the tunnel was set up on, where known: the watch starts from it, so that a
        // change between the set-up and the watch's start is heard of (the link lost meanwhile),
        // and that path coming back counts as `asBefore`.
        std::optional<TunDevice::Path> pathAtSetup;
        // The path changed and leads somewhere (a new uplink or address, the link back).
        // `asBefore`: it came back exactly as it was before it went (the link up again), so a
        // tunnel that meanwhile got through again needs no new reconnect.
        std::function<void(bool asBefore)> pathChanged;
        // The path is gone (the link down, its address or route removed): nothing reaches the
        // gateway until pathChanged.
        std::function<void()> pathLost;
        // Watch the machine's sleep: true before it sleeps, false once it woke up.
        bool watchSleep = false;
        std::function<void(bool)> sleeping;
        // Four times a second, whatever happens.
        std::function<void()> tick;
    };

    explicit HostWatch(Events events);
    ~HostWatch();
    HostWatch(const HostWatch &) = delete;
    HostWatch &operator=(const HostWatch &) = delete;

private:
    void run();
    Events m_events;
    int m_stop = -1;
    std::thread m_thread;
};

} // namespace tessaway::corlith

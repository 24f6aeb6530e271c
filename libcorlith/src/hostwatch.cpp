#include "hostwatch.h"

#include "log.h"
#include "tun.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaway::corlith {

namespace {

constexpr const char *kLogin = "org.freedesktop.login1";
// Changes come in bursts (an address, then its routes): the path is looked at once they settle.
constexpr auto kSettle = std::chrono::milliseconds(150);

// The system bus as far as the sleep goes: who owns logind's name, and what it announced.
struct SleepWatch {
    DBusConnection *bus = nullptr;
    bool filtered = false; // the filter is on the connection (removed only then)
    std::string owner; // logind's unique name ("": none)
    std::vector<bool> announced;

    static DBusHandlerResult filter(DBusConnection *, DBusMessage *m, void *data)
    {
        auto *w = static_cast<SleepWatch *>(data);
        const char *sender = dbus_message_get_sender(m);
        // The bus itself must be the sender, or another client could name itself the owner of
        // logind's name. When the name is given up, `after` is empty, and with it `owner`.
        if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") && sender &&
            std::strcmp(sender, DBUS_SERVICE_DBUS) == 0) {
            const char *name = nullptr, *before = nullptr, *after = nullptr;
            if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before, DBUS_TYPE_STRING,
                                      &after, DBUS_TYPE_INVALID) &&
                std::strcmp(name, kLogin) == 0)
                w->owner = after;
        } else if (dbus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForSleep")) {
            dbus_bool_t start = FALSE;
            // Anyone may send a signal to this connection; only logind's own counts.
            if (sender && !w->owner.empty() && w->owner == sender &&
                dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID))
                w->announced.push_back(start);
            else
                logf(LogLevel::Warn, "Ignored a PrepareForSleep from %s, which does not own %s", sender ? sender : "?", kLogin);
        }
        // The filter only observes: the message stays available to libdbus's other handlers.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    bool open()
    {
        const char *env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
        DBusError err;
        dbus_error_init(&err);
        bus = dbus_connection_open_private(address.c_str(), &err);
        if (!bus || !dbus_bus_register(bus, &err)) {
            logf(LogLevel::Info, "The machine's sleep is not watched: no system bus (%s)", err.message ? err.message : "?");
            dbus_error_free(&err);
            close();
            return false;
        }
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        dbus_bus_add_match(bus, "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                "member='NameOwnerChanged',arg0='org.freedesktop.login1'", nullptr);
        dbus_bus_add_match(bus, "type='signal',interface='org.freedesktop.login1.Manager',member='PrepareForSleep',"
                                "path='/org/freedesktop/login1'", nullptr);
        filtered = dbus_connection_add_filter(bus, &SleepWatch::filter, this, nullptr);
        if (DBusMessage *q = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner")) {
            const char *name = kLogin;
            dbus_message_append_args(q, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
            if (DBusMessage *r = dbus_connection_send_with_reply_and_block(bus, q, 1000, nullptr)) {
                const char *owner = nullptr;
                if (dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) && owner)
                    this->owner = owner;
                dbus_message_unref(r);
            }
            dbus_message_unref(q);
        }
        return true;
    }

    void close()
    {
        if (!bus)
            return;
        // Only a filter that was added: libdbus ends the process on removing one it never had
        // (a bus that took the connection but not its registration).
        if (std::exchange(filtered, false))
            dbus_connection_remove_filter(bus, &SleepWatch::filter, this);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        bus = nullptr;
    }
};

} // namespace

HostWatch::HostWatch(Events events) : m_events(std::move(events))
{
    // Made before the thread starts, because run() polls it from its first round.
    m_stop = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

// Wakes the loop and waits for it, including a handler that is just running; after that no event
// is called. It must not run on the watch's own thread, which would then join itself.
HostWatch::~HostWatch()
{
    const uint64_t one = 1;
    (void)!write(m_stop, &one, sizeof one);
    m_thread.join();
    // Only after the join, since run() polls this descriptor until it ends.
    close(m_stop);
}

void HostWatch::run()
{
    using Clock = std::chrono::steady_clock;
    int nl = -1;
    std::optional<TunDevice::Path> path;
    std::optional<TunDevice::Path> lastPath; // the last path that led somewhere
    if (!m_events.gateway.empty()) {
        nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR;
        if (nl >= 0 && bind(nl, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            ::close(nl);
            nl = -1;
        }
        if (nl < 0)
            logf(LogLevel::Warn, "The path to the gateway is not watched: %s", std::strerror(errno));
        path = m_events.pathAtSetup ? m_events.pathAtSetup : TunDevice::outsidePath(m_events.gateway, m_events.tunnelIndex);
        lastPath = path;
    }
    SleepWatch sleep;
    if (m_events.watchSleep)
        sleep.open();
    int busFd = -1;
    if (sleep.bus)
        dbus_connection_get_unix_fd(sleep.bus, &busFd);
    // Starting from the path at set-up, the present one is looked at in the first round.
    bool settling = nl >= 0 && m_events.pathAtSetup.has_value();
    Clock::time_point settleAt = Clock::now();
    for (;;) {
        pollfd p[3] = {{m_stop, POLLIN, 0}, {nl, POLLIN, 0}, {busFd, POLLIN, 0}};
        int wait = 250;
        if (settling)
            wait = std::max(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(settleAt - Clock::now()).count()));
        poll(p, 3, std::min(wait, 250));
        if (p[0].revents)
            break;
        if (p[1].revents) {
            // (An overrun, ENOBUFS, also says that something changed.)
            char buf[8192];
            while (recv(nl, buf, sizeof buf, 0) > 0 || errno == ENOBUFS) {
            }
            if (!settling)
                settling = true, settleAt = Clock::now() + kSettle;
        }
        // Without a path, it is looked for at every round: a link that comes back up brings its
        // routes back before its carrier, which does not always announce itself again.
        if (nl >= 0 && !path && !settling)
            settling = true, settleAt = Clock::now();
        if (settling && Clock::now() >= settleAt) {
            settling = false;
            const auto now = TunDevice::outsidePath(m_events.gateway, m_events.tunnelIndex);
            if (now != path) {
                logf(LogLevel::Info, "The path to the gateway %s changed: %s", m_events.gateway.c_str(),
                     now ? now->text().c_str() : "none");
                const bool had = path.has_value();
                const bool asBefore = !had && now == lastPath;
                path = now;
                if (now)
                    lastPath = now;
                if (now && m_events.pathChanged)
                    m_events.pathChanged(asBefore);
                else if (!now && had && m_events.pathLost)
                    m_events.pathLost();
            }
        }
        if (sleep.bus) {
            dbus_connection_read_write(sleep.bus, 0);
            while (dbus_connection_dispatch(sleep.bus) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            for (const bool start : std::exchange(sleep.announced, {}))
                if (m_events.sleeping)
                    m_events.sleeping(start);
            if (!dbus_connection_get_is_connected(sleep.bus)) {
                logf(LogLevel::Info, "The system bus closed: the machine's sleep is no longer watched");
                sleep.close();
                busFd = -1;
            }
        }
        if (m_events.tick)
            m_events.tick();
    }
    sleep.close();
    if (nl >= 0)
        ::close(nl);
}

} // namespace tessaway::corlith

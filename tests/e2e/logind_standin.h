// A stand-in for logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS): owns
// org.freedesktop.login1 and announces the machine's sleep and wake-up (PrepareForSleep). Without
// `own`, the same signal comes from a connection that does not own the name (a forgery).
#pragma once

#include <cstdlib>
#include <dbus/dbus.h>
#include <stdexcept>
#include <string>

namespace tessaway::e2e {

class SleepAnnouncer {
public:
    explicit SleepAnnouncer(bool own)
    {
        DBusError e;
        dbus_error_init(&e);
        const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        m_bus = dbus_connection_open_private(address ? address : "", &e);
        if (!m_bus || !dbus_bus_register(m_bus, &e))
            throw std::runtime_error(std::string("logind stand-in: ") + (e.message ? e.message : "no system bus"));
        if (own && dbus_bus_request_name(m_bus, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
                       DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            throw std::runtime_error(std::string("logind stand-in: cannot own org.freedesktop.login1: ") +
                                     (e.message ? e.message : "taken"));
        dbus_error_free(&e);
    }
    ~SleepAnnouncer()
    {
        dbus_connection_close(m_bus);
        dbus_connection_unref(m_bus);
    }
    SleepAnnouncer(const SleepAnnouncer &) = delete;
    SleepAnnouncer &operator=(const SleepAnnouncer &) = delete;

    void prepareForSleep(bool start)
    {
        DBusMessage *m = dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        dbus_bool_t b = start;
        dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
        dbus_connection_send(m_bus, m, nullptr);
        dbus_connection_flush(m_bus);
        dbus_message_unref(m);
    }

private:
    DBusConnection *m_bus = nullptr;
};

} // namespace tessaway::e2e

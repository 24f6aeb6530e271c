// Stands in for the application on the session bus: owns "com.brannox.demo", answers every
// method call on /com/brannox/demo/vpn with an empty reply and records it, together with a
// snapshot of the world taken the moment the call arrives (while the caller still waits for
// the answer). Runs on a thread of its own, joined by the destructor.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaway::e2e {

// Two sides meet here: the listener thread dispatches messages and appends to m_calls, while the
// test's threads read, clear or wait, all under m_mutex. A call is recorded before its reply is
// sent, so a caller that has its answer can already find the record. Copying is ruled out because
// the thread and the registered handler both hold `this`.
class AppListener {
public:
    struct Call {
        std::string interface, member, signature;
        // Filled only when the whole signature is a{sv}; a repeated key keeps its last value.
        std::map<std::string, std::string> args; // a{sv} members as "<type>:<value>", e.g. "b:true"
        std::string snapshot;
    };

    // `snapshot` runs on the listener thread, so whatever it uses must be usable from there and
    // outlive this object. A throwing constructor never reaches the destructor, so the failure
    // path after connecting releases the connection itself.
    explicit AppListener(std::function<std::string()> snapshot) : m_snapshot(std::move(snapshot))
    {
        DBusError e;
        dbus_error_init(&e);
        // A private connection may be closed by its owner, which libdbus forbids for the shared
        // one.
        m_bus = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
        if (!m_bus) {
            // Copied first, since dbus_error_free releases the message.
            const std::string text = e.message ? e.message : "no session bus";
            dbus_error_free(&e);
            throw std::runtime_error("listener: " + text);
        }
        // By default libdbus ends the process when a bus connection drops.
        dbus_connection_set_exit_on_disconnect(m_bus, FALSE);
        // Without queueing, a name owned elsewhere is reported at once through the return code,
        // with `e` unset; the fallback text covers that case.
        const int rc = dbus_bus_request_name(m_bus, "com.brannox.demo", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
        if (rc != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            const std::string text = e.message ? e.message : "the name is taken";
            dbus_error_free(&e);
            dbus_connection_close(m_bus);
            dbus_connection_unref(m_bus);
            throw std::runtime_error("listener: cannot own com.brannox.demo: " + text);
        }
        static const DBusObjectPathVTable vtable{nullptr, &AppListener::onMessage, nullptr, nullptr, nullptr, nullptr};
        // Registered before the thread starts, so no message is dispatched without its handler.
        dbus_connection_register_object_path(m_bus, "/com/brannox/demo/vpn", &vtable, this);
        m_thread = std::thread([this] {
            // Each pass blocks for at most 50 ms when idle, which bounds how late m_stop is
            // noticed. The call returns false once the connection is lost, which also ends the
            // loop.
            while (!m_stop && dbus_connection_read_write_dispatch(m_bus, 50)) {
            }
        });
    }
    ~AppListener()
    {
        // The order matters: stop, join, then close, so that the connection is not closed under a
        // running dispatch.
        m_stop = true;
        m_thread.join();
        dbus_connection_close(m_bus);
        dbus_connection_unref(m_bus);
    }
    AppListener(const AppListener &) = delete;
    AppListener &operator=(const AppListener &) = delete;

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    // Counts what has been recorded since the last clear, not since this call: with two recorded,
    // a count of 3 waits for one more and a count of 2 returns at once.
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
    }

private:
    // Unwraps variants recursively, so a variant holding true gives "b:true". Types other than
    // boolean and string keep only their type code: an int32 gives "i:?".
    static std::string render(DBusMessageIter *it)
    {
        const int type = dbus_message_iter_get_arg_type(it);
        if (type == DBUS_TYPE_VARIANT) {
            DBusMessageIter inner;
            dbus_message_iter_recurse(it, &inner);
            return render(&inner);
        }
        if (type == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(it, &b);
            return std::string("b:") + (b ? "true" : "false");
        }
        if (type == DBUS_TYPE_STRING) {
            const char *s = nullptr;
            dbus_message_iter_get_basic(it, &s);
            return std::string("s:") + s;
        }
        return std::string(1, char(type)) + ":?";
    }

    static DBusHandlerResult onMessage(DBusConnection *bus, DBusMessage *m, void *self)
    {
        auto *l = static_cast<AppListener *>(self);
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        Call c;
        // The interface is optional in a D-Bus method call, and a std::string must not be built
        // from null.
        c.interface = dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "";
        c.member = dbus_message_get_member(m) ? dbus_message_get_member(m) : "";
        c.signature = dbus_message_get_signature(m);
        DBusMessageIter args;
        if (c.signature == "a{sv}" && dbus_message_iter_init(m, &args)) {
            DBusMessageIter dict;
            dbus_message_iter_recurse(&args, &dict);
            while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
                DBusMessageIter entry;
                dbus_message_iter_recurse(&dict, &entry);
                const char *key = nullptr;
                dbus_message_iter_get_basic(&entry, &key);
                // A dict entry holds the key and then the value, so this step moves from one to
                // the other.
                dbus_message_iter_next(&entry);
                c.args[key] = render(&entry);
                dbus_message_iter_next(&dict);
            }
        }
        // Taken without m_mutex held, so a slow snapshot does not block readers of the list.
        c.snapshot = l->m_snapshot();
        {
            std::lock_guard lock(l->m_mutex);
            l->m_calls.push_back(std::move(c));
        }
        l->m_changed.notify_all();
        if (!dbus_message_get_no_reply(m)) {
            if (DBusMessage *reply = dbus_message_new_method_return(m)) {
                // Sending takes its own reference to the reply, so ours is dropped right after.
                dbus_connection_send(bus, reply, nullptr);
                dbus_message_unref(reply);
            }
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    std::function<std::string()> m_snapshot;
    DBusConnection *m_bus = nullptr;
    std::atomic<bool> m_stop{false};
    // Started in the constructor's body, when the members declared below it already exist.
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

} // namespace tessaway::e2e

/*
 * Makes one D-Bus method call per notice to an application on the session bus and turns what comes
 * back into an AppNotice. The public functions describe their argument as Entry values and pass
 * them to callApplication, which finds the bus address, opens a private connection, says Hello,
 * builds the message with appendEntries and sends it. Both exchanges go through call(), under one
 * deadline fixed at the start. No state is kept between notices: connection, messages and error
 * text belong to the one call and are released on every return path.
 */
#include "appnotice.h"

#include "log.h"

#include <chrono>
#include <cstdlib>
#include <dbus/dbus.h>
#include <memory>
#include <vector>
#include <sys/stat.h>

namespace tessaway::corlith {

namespace {

constexpr const char *kBusName = "com.brannox.demo";
constexpr const char *kObjectPath = "/com/brannox/demo/vpn";
constexpr const char *kInterface = "com.brannox.demo.vpn";

struct ConnectionCloser {
    void operator()(DBusConnection *c) const
    {
        dbus_connection_close(c); // a private connection is closed before its last reference goes
        dbus_connection_unref(c);
    }
};
// A unique_ptr skips its deleter when null, so a failed allocation or a missing reply needs no
// check here.
struct MessageUnref {
    void operator()(DBusMessage *m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns the strings libdbus puts in a DBusError. Copying is deleted because two copies would free
// the same strings. callApplication reuses one Error for all its steps, which works because it
// returns at the first failure: libdbus expects an error to be unset when it is handed in.
struct Error {
    DBusError e;
    Error() { dbus_error_init(&e); }
    ~Error() { dbus_error_free(&e); }
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    bool is(const char *name) const { return dbus_error_has_name(&e, name); }
    std::string text() const { return e.message ? e.message : (e.name ? e.name : "unknown error"); }
};

// Where the session bus is: DBUS_SESSION_BUS_ADDRESS, else the per-user socket
// $XDG_RUNTIME_DIR/bus, as every D-Bus client looks for it. No autolaunch: without an address
// there is no bus, and the engine starts none.
std::string sessionBusAddress()
{
    // A variable that is set but empty counts as unset and falls through to the runtime directory.
    if (const char *a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
        return a;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return "";
    const std::string path = std::string(runtime) + "/bus";
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return "";
    // In a D-Bus address a comma or semicolon separates parts, so such bytes in the path must be
    // percent-encoded; a space, for example, becomes %20. The result is allocated by libdbus and
    // is given back with dbus_free once copied.
    char *escaped = dbus_address_escape_value(path.c_str());
    if (!escaped)
        return "";
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

// The call's one a{sv} argument: text keys with boolean, text or unsigned 64-bit values.
struct Entry {
    // The order matters: appendEntries uses the enumerator as an index into its signatures and
    // types tables, so Number (2) selects "t" and DBUS_TYPE_UINT64. A new kind needs a row in both
    // tables and a case in the choice of value.
    enum Kind { Flag, Text, Number };
    // Not owned: the text must outlive the entry. The callers here pass string literals.
    const char *key;
    Kind kind;
    bool flag = false;
    std::string text = {};
    uint64_t number = 0;
};

// Writes the entries as one a{sv} argument. After false the message is incomplete and must not be
// sent; callApplication then just drops it.
bool appendEntries(DBusMessage *m, const std::vector<Entry> &entries)
{
    DBusMessageIter args, dict, entry, variant;
    dbus_message_iter_init_append(m, &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict))
        return false;
    for (const Entry &e : entries) {
        const char *key = e.key;
        // libdbus reads a boolean through a pointer to dbus_bool_t, which is 32 bits wide, so the
        // one-byte C++ bool is widened into a local first.
        const dbus_bool_t flag = e.flag ? TRUE : FALSE;
        const char *text = e.text.c_str();
        const dbus_uint64_t number = e.number;
        static const char *const signatures[] = {"b", "s", "t"};
        static const int types[] = {DBUS_TYPE_BOOLEAN, DBUS_TYPE_STRING, DBUS_TYPE_UINT64};
        // For a string libdbus wants the address of the char pointer, not the pointer itself,
        // hence &text like the other two.
        const void *value = e.kind == Entry::Flag ? static_cast<const void *>(&flag)
                            : e.kind == Entry::Text ? static_cast<const void *>(&text)
                                                    : static_cast<const void *>(&number);
        // Containers close in the reverse order of opening. The entry "connected" with Flag and
        // true becomes a dict entry holding the string key, then a variant of signature "b" with
        // TRUE inside.
        const bool ok = dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
                        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signatures[e.kind], &variant) &&
                        dbus_message_iter_append_basic(&variant, types[e.kind], value) &&
                        dbus_message_iter_close_container(&entry, &variant) &&
                        dbus_message_iter_close_container(&dict, &entry);
        if (!ok) {
            dbus_message_iter_abandon_container_if_open(&entry, &variant);
            dbus_message_iter_abandon_container_if_open(&dict, &entry);
            dbus_message_iter_abandon_container_if_open(&args, &dict);
            return false;
        }
    }
    return dbus_message_iter_close_container(&args, &dict);
}

// The connection keeps its own reference to an unanswered call, so the call is cancelled before
// ours is dropped; a late reply then finds nothing waiting for it. For a completed call the cancel
// changes nothing.
struct PendingUnref {
    void operator()(DBusPendingCall *p) const
    {
        dbus_pending_call_cancel(p);
        dbus_pending_call_unref(p);
    }
};

// Sends `m` and waits for its answer until `deadline`, driving the connection itself: libdbus'
// own blocking call waits without a limit while the bus has not finished authenticating.
// Returns the reply, or null with `error` set.
template<typename Deadline>
Message call(DBusConnection *bus, DBusMessage *m, Deadline deadline, DBusError *error)
{
    using namespace std::chrono;
    DBusPendingCall *raw = nullptr;
    // With no timeout in libdbus, the loop below is what limits the wait. A closed connection can
    // still return true while leaving `raw` null, so both are tested.
    if (!dbus_connection_send_with_reply(bus, m, &raw, DBUS_TIMEOUT_INFINITE) || !raw) {
        dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "the connection to the session bus is closed");
        return nullptr;
    }
    const std::unique_ptr<DBusPendingCall, PendingUnref> pending(raw);
    while (!dbus_pending_call_get_completed(pending.get())) {
        // Worked out afresh each round, because a dispatch may return after traffic other than the
        // answer. The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. A
        // negative value must not reach the dispatch below, where -1 means wait forever.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            dbus_set_error_const(error, DBUS_ERROR_TIMEOUT, "no answer in time");
            return nullptr;
        }
        // Dispatching is what completes a pending call; anything else that arrives is dropped.
        if (!dbus_connection_read_write_dispatch(bus, int(left))) {
            dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "the session bus closed the connection");
            return nullptr;
        }
    }
    Message reply(dbus_pending_call_steal_reply(pending.get()));
    // An error reply is still a reply: it is converted into `error` here, so that callers see a
    // non-null result for success alone.
    if (reply && dbus_set_error_from_message(error, reply.get()))
        return nullptr;
    if (!reply)
        dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, "no answer");
    return reply;
}

AppNotice callApplication(const char *method, const std::vector<Entry> &entries, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // One limit for both exchanges: with 500 ms, a Hello that takes 120 ms leaves 380 ms for the
    // notice.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    const std::string address = sessionBusAddress();
    if (address.empty())
        return {false, "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
    Error error;
    const Connection bus(dbus_connection_open_private(address.c_str(), &error.e));
    if (!bus)
        return {false, "the session bus cannot be reached (" + error.text() + ")"};

    // The bus's Hello, with our own time limit (dbus_bus_register would wait up to 25 s).
    const Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    if (!hello)
        return {false, "out of memory"};
    // Hello must be answered before the notice goes out, as the bus accepts no other message from
    // a connection first. The unique name in the answer is not needed.
    const Message welcome(call(bus.get(), hello.get(), deadline, &error.e));
    if (!welcome)
        return {false, "the session bus does not answer (" + error.text() + ")"};

    const Message notice(dbus_message_new_method_call(kBusName, kObjectPath, kInterface, method));
    if (!notice || !appendEntries(notice.get(), entries))
        return {false, "out of memory"};
    // Only a running application is told; nothing is started for the name.
    dbus_message_set_auto_start(notice.get(), FALSE);
    const Message reply(call(bus.get(), notice.get(), deadline, &error.e));
    // Any normal return counts as delivered; its contents are not read.
    if (reply)
        return {true, ""};
    // With auto-start off, the bus itself answers with such an error when the name has no owner.
    if (error.is(DBUS_ERROR_SERVICE_UNKNOWN) || error.is(DBUS_ERROR_NAME_HAS_NO_OWNER))
        return {false, std::string("nobody owns ") + kBusName + " on the session bus"};
    // Timeout is what call() sets when the deadline passes. The figure reported is the whole
    // limit, the time spent on Hello included.
    if (error.is(DBUS_ERROR_NO_REPLY) || error.is(DBUS_ERROR_TIMEOUT) || error.is(DBUS_ERROR_TIMED_OUT))
        return {false, std::string(kBusName) + " did not answer within " + std::to_string(timeoutMs) + " ms"};
    if (error.is("com.brannox.demo.Error"))
        return {false, error.text()}; // the application's own sentence
    return {false, std::string(kBusName) + " answered " + (error.e.name ? error.e.name : "an error") + ": " + error.text()};
}

} // namespace

AppNotice tellApplication(const std::string &state, int timeoutMs)
{
    // Entry is filled by position, so the false in the second entry merely fills `flag` to reach
    // `text`.
    return callApplication("statusChanged", {{"connected", Entry::Flag, true}, {"state", Entry::Text, false, state}}, timeoutMs);
}

AppNotice tellApplicationTokenCounter(uint64_t counter, int timeoutMs)
{
    // The false and the empty braces skip `flag` and `text`; the counter travels as an unsigned
    // 64-bit value, without narrowing.
    return callApplication("tokenUsed", {{"counter", Entry::Number, false, {}, counter}}, timeoutMs);
}

AppNotice askApplicationToOpenLoginPage(const std::string &address, int timeoutMs)
{
    return callApplication("openLoginPage", {{"address", Entry::Text, false, address}}, timeoutMs);
}

void tellApplicationAndLog(const std::string &state)
{
    // Commands such as a disconnect wait while the application is told: not for long.
    constexpr int timeoutMs = 500;
    // This blocks the calling thread until the answer or the limit. Connection::throughService
    // calls it from its loop after releasing the board's mutex, so readers of the board are not
    // held up meanwhile.
    const AppNotice notice = tellApplication(state, timeoutMs);
    // May point into `state`, so it is valid only as long as that string is: "connected" is logged
    // as "up", "reconnecting" as it stands.
    const char *what = state == "connected" ? "up" : state.c_str();
    if (notice.delivered)
        logf(LogLevel::Info, "Told the application that the tunnel is %s", what);
    else
        logf(LogLevel::Info, "The application was not told that the tunnel is %s: %s", what, notice.reason.c_str());
}

} // namespace tessaway::corlith

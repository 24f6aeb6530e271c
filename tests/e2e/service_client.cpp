// A caller of the connection service for the tests, run as whichever user the test chooses: one
// connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS), commands from standard input, one
// line each, and every answer on standard output, one line each, as soon as it arrives:
//   connect <text>     Connect(text)              -> "connect reply <closing>" / "connect error <name> <message>"
//   connect-size <n>   Connect(n bytes of 'x')    -> same
//   status             Status()                   -> "status reply <report>" / "status error ..."
//   disconnect         Disconnect()               -> "disconnect reply <n>" / "disconnect error ..."
//   name               this connection's unique name -> "name <unique name>"
//   signal <count> <destination> <path> <interface> <member> [<text>...]
//                      sends that signal (texts as its arguments, "-" for an empty one) count
//                      times, 10 ms apart, as any client of the bus may -> "signal sent <count>"
//   agent              registers with polkit an authentication agent for this process that
//                      never answers (as any user may) -> "agent registered" / "agent error ...";
//                      then "agent asked" for each BeginAuthentication, "agent cancelled" for
//                      each CancelAuthentication
//   watch              receives every signal of the service's interface that the bus lets it see
//                      (a match rule, as any client may add) -> "watching"; then "signal <member>"
//                      for each
// Answers come in the order they arrive (a Connect is answered when its tunnel ends).
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

DBusConnection *g_bus = nullptr;

void printLine(const std::string &line)
{
    std::string flat = line;
    for (char &c : flat)
        if (c == '\n')
            c = ' ';
    std::printf("%s\n", flat.c_str());
    std::fflush(stdout);
}

void onReply(DBusPendingCall *pending, void *data)
{
    const std::string what = static_cast<const char *>(data);
    DBusMessage *r = dbus_pending_call_steal_reply(pending);
    if (!r) {
        printLine(what + " error none no reply");
    } else if (dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR) {
        const char *text = nullptr;
        dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        printLine(what + " error " + (dbus_message_get_error_name(r) ?: "") + " " + (text ? text : ""));
    } else {
        const char *s = nullptr;
        dbus_uint32_t u = 0;
        if (dbus_message_has_signature(r, "s") && dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID))
            printLine(what + " reply " + s);
        else if (dbus_message_has_signature(r, "u") && dbus_message_get_args(r, nullptr, DBUS_TYPE_UINT32, &u, DBUS_TYPE_INVALID))
            printLine(what + " reply " + std::to_string(u));
        else
            printLine(what + " reply of signature " + dbus_message_get_signature(r));
    }
    if (r)
        dbus_message_unref(r);
    dbus_pending_call_unref(pending);
}

void call(const char *method, const char *label, const std::string *arg)
{
    DBusMessage *m = dbus_message_new_method_call("com.brannox.Corlith1", "/com/brannox/Corlith1", "com.brannox.Corlith1", method);
    if (arg) {
        const char *s = arg->c_str();
        dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    }
    DBusPendingCall *pending = nullptr;
    if (!dbus_connection_send_with_reply(g_bus, m, &pending, DBUS_TIMEOUT_INFINITE) || !pending)
        printLine(std::string(label) + " error none cannot send");
    else
        dbus_pending_call_set_notify(pending, onReply, const_cast<char *>(label), nullptr);
    dbus_message_unref(m);
}

// The authentication agent: BeginAuthentication is left unanswered for good (a prompt nobody
// answers); CancelAuthentication is answered.
std::vector<DBusMessage *> g_unanswered;

DBusHandlerResult onAgentCall(DBusConnection *bus, DBusMessage *m, void *)
{
    const char *agent = "org.freedesktop.PolicyKit1.AuthenticationAgent";
    if (dbus_message_is_method_call(m, agent, "BeginAuthentication")) {
        g_unanswered.push_back(dbus_message_ref(m));
        printLine("agent asked");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, agent, "CancelAuthentication")) {
        DBusMessage *r = dbus_message_new_method_return(m);
        dbus_connection_send(bus, r, nullptr);
        dbus_message_unref(r);
        printLine("agent cancelled");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void registerAgent()
{
    static const DBusObjectPathVTable vtable{nullptr, &onAgentCall, nullptr, nullptr, nullptr, nullptr};
    const char *path = "/com/brannox/TestAgent";
    dbus_connection_register_object_path(g_bus, path, &vtable, nullptr);
    // The subject: this process, as polkit knows one (pid, start time in clock ticks, uid).
    dbus_uint64_t startTime = 0;
    if (FILE *f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const char *p = std::strrchr(buf, ')');
        for (int field = 2; p && field < 22 && p < buf + n; ++field)
            p = std::strchr(p + 1, ' ');
        if (p)
            startTime = std::strtoull(p + 1, nullptr, 10);
    }
    DBusMessage *m = dbus_message_new_method_call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                                  "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent");
    DBusMessageIter args, subject, details, entry, variant;
    dbus_message_iter_init_append(m, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &subject);
    const char *kind = "unix-process";
    dbus_message_iter_append_basic(&subject, DBUS_TYPE_STRING, &kind);
    dbus_message_iter_open_container(&subject, DBUS_TYPE_ARRAY, "{sv}", &details);
    const dbus_uint32_t pid = getpid();
    const dbus_int32_t uid = dbus_int32_t(getuid());
    const auto add = [&](const char *key, int type, const char *signature, const void *value) {
        dbus_message_iter_open_container(&details, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
        dbus_message_iter_append_basic(&variant, type, value);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&details, &entry);
    };
    add("pid", DBUS_TYPE_UINT32, "u", &pid);
    add("start-time", DBUS_TYPE_UINT64, "t", &startTime);
    add("uid", DBUS_TYPE_INT32, "i", &uid);
    dbus_message_iter_close_container(&subject, &details);
    dbus_message_iter_close_container(&args, &subject);
    const char *locale = "C";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &locale);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &path);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *r = dbus_connection_send_with_reply_and_block(g_bus, m, 5000, &err);
    dbus_message_unref(m);
    if (r) {
        printLine("agent registered");
        dbus_message_unref(r);
    } else {
        printLine(std::string("agent error ") + (err.name ? err.name : "") + " " + (err.message ? err.message : ""));
    }
    dbus_error_free(&err);
}

DBusHandlerResult onSignal(DBusConnection *, DBusMessage *m, void *)
{
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_has_interface(m, "com.brannox.Corlith1"))
        printLine(std::string("signal ") + (dbus_message_get_member(m) ?: ""));
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void watch()
{
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(g_bus, "type='signal',interface='com.brannox.Corlith1'", &err);
    if (dbus_error_is_set(&err)) {
        printLine(std::string("watch error ") + (err.message ? err.message : ""));
        dbus_error_free(&err);
        return;
    }
    dbus_connection_add_filter(g_bus, onSignal, nullptr, nullptr);
    printLine("watching");
}

void sendSignals(const std::string &line)
{
    std::istringstream in(line);
    std::string word, destination, path, interface, member;
    int count = 0;
    in >> word >> count >> destination >> path >> interface >> member;
    std::vector<std::string> texts;
    while (in >> word)
        texts.push_back(word == "-" ? std::string() : word);
    for (int i = 0; i < count; ++i) {
        DBusMessage *s = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
        if (!s) {
            printLine("signal error cannot make it");
            return;
        }
        dbus_message_set_destination(s, destination.c_str());
        for (const auto &t : texts) {
            const char *c = t.c_str();
            dbus_message_append_args(s, DBUS_TYPE_STRING, &c, DBUS_TYPE_INVALID);
        }
        dbus_connection_send(g_bus, s, nullptr);
        dbus_message_unref(s);
        dbus_connection_flush(g_bus);
        if (count > 1)
            usleep(10000);
    }
    printLine("signal sent " + std::to_string(count));
}

} // namespace

int main()
{
    DBusError err;
    dbus_error_init(&err);
    g_bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!g_bus) {
        printLine(std::string("bus error ") + err.message);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(g_bus, false);
    int busFd = -1;
    dbus_connection_get_unix_fd(g_bus, &busFd);
    printLine("ready");
    std::string input;
    for (;;) {
        while (dbus_connection_dispatch(g_bus) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        dbus_connection_flush(g_bus);
        pollfd fds[2] = {{0, POLLIN, 0}, {busFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            return 1;
        if (fds[1].revents) {
            if (!dbus_connection_read_write(g_bus, 0))
                return 0;
        }
        if (fds[0].revents) {
            char buf[65536];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                return 0;
            input.append(buf, size_t(n));
            for (size_t nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
                const std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                if (line.rfind("connect ", 0) == 0) {
                    const std::string text = line.substr(8);
                    call("Connect", "connect", &text);
                } else if (line.rfind("connect-size ", 0) == 0) {
                    const std::string text(std::stoul(line.substr(13)), 'x');
                    call("Connect", "connect", &text);
                } else if (line == "status") {
                    call("Status", "status", nullptr);
                } else if (line == "disconnect") {
                    call("Disconnect", "disconnect", nullptr);
                } else if (line == "agent") {
                    registerAgent();
                } else if (line.rfind("signal ", 0) == 0) {
                    sendSignals(line);
                } else if (line == "watch") {
                    watch();
                } else if (line == "name") {
                    printLine(std::string("name ") + dbus_bus_get_unique_name(g_bus));
                }
            }
        }
    }
}

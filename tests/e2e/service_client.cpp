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
// Answers come in the order they arrive (a Connect is answered when its tunnel ends).
#include <dbus/dbus.h>

#include <cstdio>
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
                } else if (line.rfind("signal ", 0) == 0) {
                    sendSignals(line);
                } else if (line == "name") {
                    printLine(std::string("name ") + dbus_bus_get_unique_name(g_bus));
                }
            }
        }
    }
}

#include "connection.h"

#include "appnotice.h"
#include "log.h"
#include "tunnelrequest.h"
#include "wipe.h"

#include <dbus/dbus.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <utility>
#include <vector>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tessaway::corlith {

const char *const kServiceMissing =
    "The connection service is not installed, and only it can set up a VPN tunnel for this user. "
    "Install it with scripts/run.sh (it asks for sudo once), then connect again.";

namespace {

constexpr const char *kService = "com.brannox.Corlith1";
constexpr const char *kPath = "/com/brannox/Corlith1";
constexpr const char *kInterface = "com.brannox.Corlith1";
constexpr int kBusTimeoutMs = 2000;

// The system bus, when the connection service is on it or can be started there.
DBusConnection *serviceBus()
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    dbus_error_free(&err);
    if (!bus)
        return nullptr;
    dbus_connection_set_exit_on_disconnect(bus, false);
    bool found = dbus_bus_name_has_owner(bus, kService, nullptr);
    if (!found) {
        DBusMessage *q = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListActivatableNames");
        DBusMessage *r = q ? dbus_connection_send_with_reply_and_block(bus, q, kBusTimeoutMs, nullptr) : nullptr;
        char **names = nullptr;
        int count = 0;
        if (r && dbus_message_get_args(r, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count, DBUS_TYPE_INVALID)) {
            for (int i = 0; i < count && !found; ++i)
                found = std::strcmp(names[i], kService) == 0;
            dbus_free_string_array(names);
        }
        if (r)
            dbus_message_unref(r);
        if (q)
            dbus_message_unref(q);
    }
    if (!found) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return nullptr;
    }
    return bus;
}

DBusPendingCall *callService(DBusConnection *bus, const char *method, const std::string *arg)
{
    DBusMessage *m = dbus_message_new_method_call(kService, kPath, kInterface, method);
    if (!m)
        return nullptr;
    if (arg) {
        const char *s = arg->c_str();
        dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    }
    DBusPendingCall *pending = nullptr;
    if (!dbus_connection_send_with_reply(bus, m, &pending, DBUS_TIMEOUT_INFINITE))
        pending = nullptr;
    dbus_message_unref(m);
    return pending;
}

// The service's Up and State signals (sent to the tunnel's owner alone): on Up its state is
// asked for at once; State carries each change of the tunnel's state, in order. Any client of
// the bus may send a signal to this connection; one counts only when its sender (set by the
// bus) is the service that answers our calls, as learnt from its replies. A signal that comes
// before the first reply is dropped: the state is asked for every 250 ms until up.
struct UpWatch {
    bool seen = false;
    std::vector<std::string> states; // from State, not yet taken
    std::string service; // the service's unique name, from the sender of its replies
};

DBusHandlerResult onServiceSignal(DBusConnection *, DBusMessage *m, void *data)
{
    auto *watch = static_cast<UpWatch *>(data);
    const bool up = dbus_message_is_signal(m, kInterface, "Up");
    const bool state = dbus_message_is_signal(m, kInterface, "State");
    if (!up && !state)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *sender = dbus_message_get_sender(m);
    if (!sender || watch->service.empty() || watch->service != sender)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    watch->seen = true;
    const char *text = nullptr;
    if (state && dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text &&
        (std::strcmp(text, "connected") == 0 || std::strcmp(text, "reconnecting") == 0))
        watch->states.emplace_back(text);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// A reply's text argument, or the error's name and message.
std::string replyText(DBusMessage *r, bool &isError, std::string &errorName)
{
    const char *s = nullptr;
    isError = dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR;
    if (isError)
        errorName = dbus_message_get_error_name(r) ? dbus_message_get_error_name(r) : "";
    if (dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID) && s)
        return s;
    return "";
}

// Ends the session a login left at the gateway when no tunnel takes it over: a tunnel step
// cancelled before it starts logs the cookie off (it needs no privileges for that).
void logOff(const std::string &tunnelRequest)
{
    Session s;
    s.setTellApplication(false);
    s.cancel();
    s.runTunnel(tunnelRequest);
}

} // namespace

Connection::Connection() : m_board(m_session.sharedBoard())
{
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Connection::~Connection()
{
    if (m_wake >= 0)
        close(m_wake);
}

void Connection::wake()
{
    const uint64_t one = 1;
    if (m_wake >= 0)
        (void)!write(m_wake, &one, sizeof one);
}

bool Connection::cancel()
{
    if (m_cancelled.exchange(true))
        return false;
    m_session.cancel();
    wake();
    return true;
}

void Connection::requestStats()
{
    m_session.requestStats();
    m_statsWanted = true;
    wake();
}

std::string Connection::run(const char *requestText)
{
    if (DBusConnection *bus = serviceBus()) {
        std::string closing = throughService(requestText, bus);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return closing;
    }
    if (geteuid() == 0)
        return m_session.run(requestText); // as root without the service: the whole connection here
    if (requestText)
        OPENSSL_cleanse(const_cast<char *>(requestText), std::strlen(requestText));
    {
        std::lock_guard lock(m_board->mutex);
        m_board->state = "disconnected";
    }
    logf(LogLevel::Error, "%s", kServiceMissing);
    return kServiceMissing;
}

// The login here, the tunnel in the service. The Connect call is answered when the tunnel ends;
// meanwhile this thread passes a disconnect on (on the same bus connection: the tunnel belongs
// to it) and keeps the status board current from the service's reports.
std::string Connection::throughService(const char *requestText, DBusConnection *bus)
{
    std::string closing;
    auto tunnel = m_session.logIn(requestText, closing);
    if (!tunnel)
        return closing;
    std::string request = tunnelRequestJson(*tunnel);
    tunnel->wipeSecrets();
    const WipeOnExit wipeRequest{request};
    if (isCancelled()) {
        logOff(request);
        logf(LogLevel::Info, "Disconnected from %s", tunnel->gateway.c_str());
        return "";
    }
    logf(LogLevel::Info, "Handing the tunnel to %s over to the connection service", tunnel->gateway.c_str());
    DBusPendingCall *connect = callService(bus, "Connect", &request);
    if (!connect) {
        logOff(request);
        return "The connection service cannot be reached.";
    }
    int busFd = -1;
    dbus_connection_get_unix_fd(bus, &busFd);
    UpWatch up;
    dbus_connection_add_filter(bus, &onServiceSignal, &up, nullptr);
    DBusPendingCall *status = nullptr;
    bool disconnectSent = false;
    std::string told; // the state the application was last told of
    // The application hears of each change of the tunnel's state as the board shows it.
    const auto tell = [&] {
        const std::string state = [&] {
            std::lock_guard lock(m_board->mutex);
            return m_board->state;
        }();
        if (isCancelled() || state == told || (state != "connected" && state != "reconnecting"))
            return;
        told = state;
        tellApplicationAndLog(state);
    };
    // Each State the service sent, in order: the board shows it. Before the first Status answer
    // has filled the board (device, address) the tunnel is not shown as connected: that answer,
    // asked at once (Up), brings the state along. From the first State taken on, the state is
    // the signals' alone, and the Status answers bring only the figures: an answer read in the
    // same round as a State that came after it would otherwise put its older state back (and
    // the application would hear of a reconnect twice).
    bool stateFromSignals = false;
    const auto takeStates = [&] {
        for (const auto &state : std::exchange(up.states, {})) {
            {
                std::lock_guard lock(m_board->mutex);
                if (m_board->device.empty())
                    continue;
                m_board->state = state;
                stateFromSignals = true;
            }
            tell();
        }
    };
    int retries = 0;
    auto lastStatus = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    DBusMessage *reply = nullptr;
    for (;;) {
        if (isCancelled() && !disconnectSent) {
            if (DBusPendingCall *p = callService(bus, "Disconnect", nullptr))
                dbus_pending_call_unref(p);
            disconnectSent = true;
        }
        const auto now = std::chrono::steady_clock::now();
        const bool connected = [&] {
            std::lock_guard lock(m_board->mutex);
            return m_board->state == "connected";
        }();
        // The service says when the tunnel is up (Up), and its state is asked for then; otherwise
        // once a second (until it is up, a few times a second) and, once it is up, on request
        // (vpnStatus, for fresh figures). Until then a request asks nothing: a caller polling
        // vpnStatus would keep the service answering while it sets the tunnel up.
        const auto every = connected ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250);
        if (!status) {
            const bool wanted = m_statsWanted.exchange(false) && connected;
            if (std::exchange(up.seen, false) || wanted || now - lastStatus >= every) {
                status = callService(bus, "Status", nullptr);
                lastStatus = now;
            }
        }
        dbus_connection_flush(bus);
        while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        takeStates();
        if (status && dbus_pending_call_get_completed(status)) {
            if (DBusMessage *r = dbus_pending_call_steal_reply(status)) {
                // The name's owner now (a new one after a service that ended was started again).
                if (const char *from = dbus_message_get_sender(r); from && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
                    up.service = from;
                bool isError = false;
                std::string name;
                const std::string report = replyText(r, isError, name);
                dbus_message_unref(r);
                auto j = nlohmann::json::parse(report, nullptr, false);
                if (!isError && j.is_object() && j.value("state", "") != "disconnected") {
                    std::lock_guard lock(m_board->mutex);
                    auto &b = *m_board;
                    const auto text = [&j](const char *k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
                    if (!stateFromSignals)
                        b.state = text("state");
                    b.gatewayAddress = text("gatewayAddress");
                    b.device = text("device");
                    b.tunnelAddress = text("tunnelAddress");
                    b.transport = text("transport");
                    b.cipher = text("cipher");
                    b.connectedSince = text("connectedSince");
                    b.routes = text("routes");
                    b.dns = text("dns");
                    if (j.contains("Stat") && j["Stat"].is_object()) {
                        const auto &s = j["Stat"];
                        const auto num = [&s](const char *k) { return s.contains(k) && s[k].is_number_unsigned() ? s[k].get<uint64_t>() : uint64_t(0); };
                        b.bytesSent = num("bytesSent");
                        b.bytesReceived = num("bytesReceived");
                        b.packetsSent = num("packetsSent");
                        b.packetsReceived = num("packetsReceived");
                    }
                }
            }
            dbus_pending_call_unref(status);
            status = nullptr;
        }
        tell();
        if (dbus_pending_call_get_completed(connect)) {
            reply = dbus_pending_call_steal_reply(connect);
            // The service was ending as the call reached it: called again by name, it starts anew.
            if (reply && retries < 3 && dbus_message_is_error(reply, "com.brannox.Corlith1.Error.Ending")) {
                ++retries;
                dbus_message_unref(reply);
                reply = nullptr;
                dbus_pending_call_unref(connect);
                connect = callService(bus, "Connect", &request);
                if (!connect)
                    break;
                continue;
            }
            break;
        }
        if (!dbus_connection_get_is_connected(bus))
            break;
        pollfd fds[2] = {{busFd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        poll(fds, 2, 100);
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            (void)!read(m_wake, &v, sizeof v);
        }
        dbus_connection_read_write(bus, 0);
        // What came in is handled before the next round decides on a Status call (Up).
        while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        takeStates();
    }
    dbus_connection_remove_filter(bus, &onServiceSignal, &up);
    if (status) {
        dbus_pending_call_cancel(status);
        dbus_pending_call_unref(status);
    }
    if (connect)
        dbus_pending_call_unref(connect);
    {
        std::lock_guard lock(m_board->mutex);
        m_board->state = "disconnected";
    }
    bool isError = !reply, serviceDied = !reply;
    if (!reply) {
        closing = "The connection service stopped during the connection.";
    } else {
        std::string name;
        closing = replyText(reply, isError, name);
        dbus_message_unref(reply);
        if (isError && name.rfind("com.brannox.Corlith1.Error.", 0) != 0) {
            closing = "The connection service stopped during the connection.";
            serviceDied = true;
        }
        else if (isError && closing.empty())
            closing = "The connection service refused the connection.";
    }
    // The service's errors come before any tunnel, and a service that died could not log the
    // session off: either way the gateway still holds the login's session, ended from here.
    if (isError)
        logOff(request);
    // A service that died left its routes outside the device behind; its next start takes them
    // back, and this call starts it (by activation) without waiting for the answer.
    if (serviceDied && dbus_connection_get_is_connected(bus)) {
        if (DBusPendingCall *p = callService(bus, "Status", nullptr))
            dbus_pending_call_unref(p);
        dbus_connection_flush(bus);
    }
    if (closing.empty())
        logf(LogLevel::Info, "Disconnected from %s", tunnel->gateway.c_str());
    else
        logf(LogLevel::Error, "Connection to %s ended: %s", tunnel->gateway.c_str(), closing.c_str());
    return closing;
}

} // namespace tessaway::corlith

// corlithd: the system service that builds and owns the engine's tunnels, as root, for the
// unprivileged library in the application's process. It runs the tunnel step only: the login
// (password, one-time password, client certificate, the gateway certificate's checks) stays on
// the user's side, which sends a tunnel request (where the login ended, the certificate it
// verified, the session cookie, DTLS choice, routes, log level).
//
// On the system bus as com.brannox.Corlith1, object /com/brannox/Corlith1, interface
// com.brannox.Corlith1:
//   Connect(s tunnelRequest) -> (s closing)   answered when the tunnel ends: "" after a
//                                             Disconnect, otherwise what ended it
//   Disconnect() -> (u ended)                 ends the caller's tunnels
//   Status() -> (s report)                    the caller's latest tunnel, as vpnStatus reports
//   signal Up()                               to the tunnel's owner alone, once it is up
//   signal State(s state)                     to the tunnel's owner alone, at each change of
//                                             its state once up: "connected" (first and after
//                                             each reconnection), "reconnecting"
// Errors: com.brannox.Corlith1.Error.InvalidRequest (too large, does not parse),
// .Ending (the service gave its name back and ends: call again),
// .NotAuthorized (polkit said no), .Busy (another tunnel is up), .Failed.
//
// The caller is who the bus says it is: its unique name, and its uid from the bus daemon. A
// tunnel belongs to the unique name that asked for it; only that name (or root) can end it or
// read its status, and it ends as soon as that name leaves the bus. Starting one needs polkit's
// com.brannox.corlith.connect for the calling name (root needs nothing, nor the one user that
// root, starting the service, named with --authorized-user). A Connect waits for polkit's answer
// for a bounded time (--authorization-timeout), in one of a few slots per uid; the check is
// cancelled at polkit when the caller leaves or the time is up. Bus signals are believed only
// from the bus itself. All bus traffic runs on
// the main thread; each tunnel runs on a thread of its own. The service ends itself after a
// while without tunnels, and ends every tunnel before it ends.
//
// The service itself never parses what a gateway sends: each tunnel's thread starts
// corlith-tunnel (beside this binary) under an unprivileged uid with no capabilities, which
// speaks to the gateway, and sets up only the network that process asks for, as far as the
// tunnel request allows (tunnelprocess.h). The service keeps only the capabilities that needs.
#include "log.h"
#include "session.h"
#include "tunnelprocess.h"
#include "tunnelrequest.h"
#include "wipe.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaway::corlith;

namespace {

constexpr const char *kName = "com.brannox.Corlith1";
constexpr const char *kPath = "/com/brannox/Corlith1";
constexpr const char *kInterface = "com.brannox.Corlith1";
constexpr const char *kAction = "com.brannox.corlith.connect";
constexpr const char *kErrInvalid = "com.brannox.Corlith1.Error.InvalidRequest";
constexpr const char *kErrDenied = "com.brannox.Corlith1.Error.NotAuthorized";
constexpr const char *kErrBusy = "com.brannox.Corlith1.Error.Busy";
constexpr const char *kErrFailed = "com.brannox.Corlith1.Error.Failed";
// The service has given its name back and is ending: the caller calls again (by name), which
// starts a new one.
constexpr const char *kErrEnding = "com.brannox.Corlith1.Error.Ending";
constexpr int kBusCallTimeoutMs = 2000;
// Connects waiting for polkit (a prompt may stay open for long): one per calling name, a few per
// uid (so that one user's prompts left open take no other user's place), 16 in all.
constexpr size_t kAuthorizationsMax = 16;
constexpr size_t kAuthorizationsPerUid = 3;
// How long a Connect waits for polkit by default: time for a person to type a password at a
// prompt, not for a prompt nobody answers.
constexpr int kAuthorizationTimeoutSeconds = 300;
// The bus daemon's own name: the only sender whose NameOwnerChanged is believed.
constexpr const char *kBusName = "org.freedesktop.DBus";

const char *const kIntrospection = R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="com.brannox.Corlith1">
    <method name="Connect"><arg name="tunnelRequest" type="s" direction="in"/><arg name="closing" type="s" direction="out"/></method>
    <method name="Disconnect"><arg name="ended" type="u" direction="out"/></method>
    <method name="Status"><arg name="report" type="s" direction="out"/></method>
    <signal name="Up"/>
    <signal name="State"><arg name="state" type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
</node>
)";

const char *const kNoTunnel = R"({"state":"disconnected","Stat":{"bytesSent":0,"bytesReceived":0}})";

// How tunnel processes are started (set once in main()).
std::string g_tunnelProgram; // corlith-tunnel, beside this binary
TunnelUser g_tunnelUser;
bool g_debug = false;

struct Tunnel {
    uint64_t id = 0;
    std::string owner; // unique bus name of the caller
    uint32_t uid = 0;
    DBusMessage *call = nullptr; // the Connect, answered when the tunnel ends
    std::unique_ptr<TunnelProcess> session; // the tunnel step, in an unprivileged process
    std::thread thread;
    std::string closing;
    std::atomic<bool> upToTell{false}; // up, and the owner not yet told (Up)
    std::mutex statesMutex;
    std::vector<std::string> statesToTell; // changes of state the owner has not been told of (State)
};

// A Connect waiting for polkit's answer.
struct Authorization {
    DBusMessage *call = nullptr;
    std::string owner;
    uint32_t uid = 0;
    std::string request; // the tunnel request (holds the cookie)
    std::string cancellationId; // passed to polkit, which cancels the check by it
    std::chrono::steady_clock::time_point deadline;
    DBusPendingCall *pending = nullptr;
};

class Service {
public:
    Service(DBusConnection *bus, int idleSeconds, std::optional<uint32_t> trustedUid, int authorizationSeconds)
        : m_bus(bus), m_idleSeconds(idleSeconds), m_trustedUid(trustedUid), m_authorizationTimeout(authorizationSeconds)
    {
    }

    int run();

private:
    static DBusHandlerResult onMessage(DBusConnection *, DBusMessage *m, void *self)
    {
        return static_cast<Service *>(self)->handle(m);
    }
    static DBusHandlerResult onFilter(DBusConnection *, DBusMessage *m, void *self)
    {
        static_cast<Service *>(self)->filter(m);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    static void onAuthorized(DBusPendingCall *pending, void *data);

    DBusHandlerResult handle(DBusMessage *m);
    void filter(DBusMessage *m);
    void connect(DBusMessage *m);
    void disconnect(DBusMessage *m);
    void status(DBusMessage *m);
    void authorized(Authorization *a, DBusMessage *reply);
    void dropAuthorization(Authorization &a);
    void expireAuthorizations();
    void start(DBusMessage *call, const std::string &owner, uint32_t uid, std::string &request);
    void ownerLeft(const std::string &owner);
    void reapFinished();
    void tellUp();
    void endAll();
    std::optional<uint32_t> callerUid(const std::string &name);
    bool hasOwner(const std::string &name);
    bool busy() const;
    void replyError(DBusMessage *call, const char *name, const std::string &message);
    void replyText(DBusMessage *call, const std::string &text);

    DBusConnection *m_bus;
    int m_idleSeconds;
    // A user whom root, by starting the service, authorized to connect (--authorized-user).
    std::optional<uint32_t> m_trustedUid;
    std::chrono::seconds m_authorizationTimeout;
    uint64_t m_nextCheck = 1; // numbers the cancellation ids given to polkit
    bool m_busLost = false;
    int m_wake = -1; // eventfd: a tunnel thread has finished
    uint64_t m_nextId = 1;
    std::list<Tunnel> m_tunnels;
    std::list<std::unique_ptr<Authorization>> m_authorizations;
    std::mutex m_finishedMutex;
    std::vector<uint64_t> m_finished;
    bool m_stopping = false;
    bool m_released = false; // the name is given back: no new tunnel here
};

void Service::replyError(DBusMessage *call, const char *name, const std::string &message)
{
    DBusMessage *r = dbus_message_new_error(call, name, message.c_str());
    if (r) {
        dbus_connection_send(m_bus, r, nullptr);
        dbus_message_unref(r);
    }
}

void Service::replyText(DBusMessage *call, const std::string &text)
{
    DBusMessage *r = dbus_message_new_method_return(call);
    if (!r)
        return;
    const char *s = text.c_str();
    dbus_message_append_args(r, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    dbus_connection_send(m_bus, r, nullptr);
    dbus_message_unref(r);
}

// The caller's uid, from the bus daemon (never from the caller).
std::optional<uint32_t> Service::callerUid(const std::string &name)
{
    DBusMessage *q = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetConnectionUnixUser");
    const char *n = name.c_str();
    dbus_message_append_args(q, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *r = dbus_connection_send_with_reply_and_block(m_bus, q, kBusCallTimeoutMs, &err);
    dbus_message_unref(q);
    std::optional<uint32_t> uid;
    dbus_uint32_t u = 0;
    if (r && dbus_message_get_args(r, &err, DBUS_TYPE_UINT32, &u, DBUS_TYPE_INVALID))
        uid = u;
    if (r)
        dbus_message_unref(r);
    dbus_error_free(&err);
    return uid;
}

bool Service::hasOwner(const std::string &name)
{
    DBusError err;
    dbus_error_init(&err);
    const bool has = dbus_bus_name_has_owner(m_bus, name.c_str(), &err);
    dbus_error_free(&err);
    return has;
}

bool Service::busy() const
{
    return std::any_of(m_tunnels.begin(), m_tunnels.end(), [](const Tunnel &t) { return !t.session->isCancelled(); });
}

DBusHandlerResult Service::handle(DBusMessage *m)
{
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
        replyText(m, kIntrospection);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    const char *iface = dbus_message_get_interface(m);
    if (iface && std::strcmp(iface, kInterface) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *member = dbus_message_get_member(m);
    const std::string name = member ? member : "";
    if (name == "Connect")
        connect(m);
    else if (name == "Disconnect")
        disconnect(m);
    else if (name == "Status")
        status(m);
    else
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    return DBUS_HANDLER_RESULT_HANDLED;
}

void Service::connect(DBusMessage *m)
{
    if (!dbus_message_has_signature(m, "s")) {
        replyError(m, DBUS_ERROR_INVALID_ARGS, "Connect takes one text: the tunnel request.");
        return;
    }
    const char *sender = dbus_message_get_sender(m);
    if (!sender) {
        replyError(m, kErrFailed, "The caller is unknown.");
        return;
    }
    if (m_released || m_stopping) {
        // A Connect that reached this service as it gave its name back: a tunnel started here
        // could no longer be reached by name (a Disconnect would go to the next service).
        replyError(m, kErrEnding, "The connection service is ending; call again.");
        return;
    }
    const char *text = nullptr;
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    std::string request = text ? text : "";
    const WipeOnExit wipeRequest{request};
    // Checked before anything else is done for the caller: a request that does not parse
    // costs nothing more.
    try {
        TunnelRequest t = parseTunnelRequest(request);
        t.wipeSecrets();
    } catch (const Failure &f) {
        logf(LogLevel::Warn, "Refused a tunnel request from %s: %s", sender, f.what());
        replyError(m, kErrInvalid, f.what());
        return;
    }
    const auto uid = callerUid(sender);
    if (!uid) {
        replyError(m, kErrFailed, "The bus does not tell who the caller is.");
        return;
    }
    if (busy()) {
        replyError(m, kErrBusy, "Another VPN connection is already up; disconnect it before connecting again.");
        return;
    }
    if (*uid == 0 || *uid == m_trustedUid) {
        start(m, sender, *uid, request);
        return;
    }
    const auto ofUid = std::count_if(m_authorizations.begin(), m_authorizations.end(), [&uid](const auto &a) { return a->uid == *uid; });
    if (m_authorizations.size() >= kAuthorizationsMax || size_t(ofUid) >= kAuthorizationsPerUid ||
        std::any_of(m_authorizations.begin(), m_authorizations.end(), [sender](const auto &a) { return a->owner == sender; })) {
        replyError(m, kErrBusy, "Another connection is waiting for its authorization.");
        return;
    }
    // polkit decides for the calling name (it looks the process up through the bus itself).
    DBusMessage *q = dbus_message_new_method_call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                                  "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    DBusMessageIter args, subject, details, entry, variant, empty;
    dbus_message_iter_init_append(q, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &subject);
    const char *kind = "system-bus-name";
    dbus_message_iter_append_basic(&subject, DBUS_TYPE_STRING, &kind);
    dbus_message_iter_open_container(&subject, DBUS_TYPE_ARRAY, "{sv}", &details);
    dbus_message_iter_open_container(&details, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char *key = "name";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &sender);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&details, &entry);
    dbus_message_iter_close_container(&subject, &details);
    dbus_message_iter_close_container(&args, &subject);
    const char *action = kAction;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &action);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{ss}", &empty);
    dbus_message_iter_close_container(&args, &empty);
    const dbus_uint32_t allowInteraction = 1;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &allowInteraction);
    // Unique among this service's checks: polkit knows a check by its caller and this id.
    const std::string cancellationId = "corlithd-" + std::to_string(getpid()) + "-" + std::to_string(m_nextCheck++);
    const char *cancellation = cancellationId.c_str();
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &cancellation);

    DBusPendingCall *pending = nullptr;
    // An administrator's password prompt may take a while: the bound is the service's own
    // (expireAuthorizations), which also cancels the check at polkit.
    if (!dbus_connection_send_with_reply(m_bus, q, &pending, DBUS_TIMEOUT_INFINITE) || !pending) {
        dbus_message_unref(q);
        replyError(m, kErrDenied, "The authorization could not be checked (polkit is not reachable).");
        return;
    }
    dbus_message_unref(q);
    auto a = std::make_unique<Authorization>();
    a->call = dbus_message_ref(m);
    a->owner = sender;
    a->uid = *uid;
    a->request = request;
    a->cancellationId = cancellationId;
    a->deadline = std::chrono::steady_clock::now() + m_authorizationTimeout;
    Authorization *raw = a.get();
    m_authorizations.push_back(std::move(a));
    raw->pending = pending; // unreferenced once answered or given up
    dbus_pending_call_set_notify(pending, &Service::onAuthorized, new std::pair<Service *, Authorization *>(this, raw),
                                 [](void *p) { delete static_cast<std::pair<Service *, Authorization *> *>(p); });
}

void Service::onAuthorized(DBusPendingCall *pending, void *data)
{
    auto *p = static_cast<std::pair<Service *, Authorization *> *>(data);
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    p->first->authorized(p->second, reply);
    if (reply)
        dbus_message_unref(reply);
}

void Service::authorized(Authorization *a, DBusMessage *reply)
{
    bool allowed = false;
    std::string why = "Starting a VPN connection was not authorized.";
    if (!reply) {
        why = "The authorization could not be checked.";
    } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        why = std::string("The authorization could not be checked (") + (dbus_message_get_error_name(reply) ?: "") + ").";
    } else if (dbus_message_has_signature(reply, "(bba{ss})")) {
        DBusMessageIter it, result;
        dbus_message_iter_init(reply, &it);
        dbus_message_iter_recurse(&it, &result);
        dbus_bool_t isAuthorized = false;
        dbus_message_iter_get_basic(&result, &isAuthorized);
        allowed = isAuthorized;
    } else {
        why = "The authorization could not be checked (polkit answered something else).";
    }
    if (!allowed) {
        logf(LogLevel::Warn, "A tunnel for %s (uid %u) was not authorized", a->owner.c_str(), a->uid);
        replyError(a->call, kErrDenied, why);
    } else if (busy()) {
        replyError(a->call, kErrBusy, "Another VPN connection is already up; disconnect it before connecting again.");
    } else {
        start(a->call, a->owner, a->uid, a->request);
    }
    wipe(a->request);
    dbus_message_unref(a->call);
    dbus_pending_call_unref(a->pending);
    m_authorizations.remove_if([a](const std::unique_ptr<Authorization> &x) { return x.get() == a; });
}

// Gives up a check still waiting at polkit: polkit is told (its prompt closes), and its late
// answer, if any, is dropped. The Connect itself is answered (or not) by the caller of this.
void Service::dropAuthorization(Authorization &a)
{
    if (DBusMessage *c = dbus_message_new_method_call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                                      "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization")) {
        const char *id = a.cancellationId.c_str();
        dbus_message_append_args(c, DBUS_TYPE_STRING, &id, DBUS_TYPE_INVALID);
        dbus_message_set_no_reply(c, true);
        dbus_connection_send(m_bus, c, nullptr);
        dbus_message_unref(c);
    }
    dbus_pending_call_cancel(a.pending);
    dbus_pending_call_unref(a.pending);
    a.pending = nullptr;
    wipe(a.request);
    dbus_message_unref(a.call);
    a.call = nullptr;
}

// A Connect waits for polkit a bounded time: a prompt nobody answers must not hold a slot (nor
// keep the service from ending when idle) for good.
void Service::expireAuthorizations()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_authorizations.begin(); it != m_authorizations.end();) {
        Authorization &a = **it;
        if (now < a.deadline) {
            ++it;
            continue;
        }
        logf(LogLevel::Warn, "The authorization of a tunnel for %s (uid %u) was not given in time", a.owner.c_str(), a.uid);
        replyError(a.call, kErrDenied, "Starting a VPN connection was not authorized in time.");
        dropAuthorization(a);
        it = m_authorizations.erase(it);
    }
}

void Service::start(DBusMessage *call, const std::string &owner, uint32_t uid, std::string &request)
{
    // The owner may have left while this was decided (polkit's answer can come after it left,
    // before the bus's word that it did): no tunnel, no tunnel process, no use of its cookie.
    // From here on its leaving ends the tunnel (ownerLeft).
    if (!hasOwner(owner)) {
        logf(LogLevel::Info, "%s left the bus before its tunnel could start", owner.c_str());
        return;
    }
    Tunnel &t = m_tunnels.emplace_back();
    t.id = m_nextId++;
    t.owner = owner;
    t.uid = uid;
    t.call = dbus_message_ref(call);
    t.session = std::make_unique<TunnelProcess>(g_tunnelProgram, g_tunnelUser, g_debug);
    t.session->setName("tunnel " + std::to_string(t.id));
    t.session->setOnConnected([this, &t] {
        t.upToTell = true;
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    });
    t.session->setOnStateChanged([this, &t](const std::string &state) {
        {
            std::lock_guard lock(t.statesMutex);
            t.statesToTell.push_back(state);
        }
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    });
    logf(LogLevel::Info, "Tunnel %llu for %s (uid %u)", static_cast<unsigned long long>(t.id), owner.c_str(), uid);
    t.thread = std::thread([this, &t, text = std::string(request)]() mutable {
        t.closing = t.session->runTunnel(text);
        wipe(text);
        {
            std::lock_guard lock(m_finishedMutex);
            m_finished.push_back(t.id);
        }
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    });
}

// The owner learns at once that its tunnel is up (and asks Status), instead of asking often,
// and of each change of its state, in order.
void Service::tellUp()
{
    for (auto &t : m_tunnels) {
        if (t.upToTell.exchange(false)) {
            if (DBusMessage *s = dbus_message_new_signal(kPath, kInterface, "Up")) {
                dbus_message_set_destination(s, t.owner.c_str());
                dbus_connection_send(m_bus, s, nullptr);
                dbus_message_unref(s);
            }
        }
        std::vector<std::string> states;
        {
            std::lock_guard lock(t.statesMutex);
            states.swap(t.statesToTell);
        }
        for (const auto &state : states) {
            if (DBusMessage *s = dbus_message_new_signal(kPath, kInterface, "State")) {
                const char *text = state.c_str();
                dbus_message_append_args(s, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                dbus_message_set_destination(s, t.owner.c_str());
                dbus_connection_send(m_bus, s, nullptr);
                dbus_message_unref(s);
            }
        }
    }
}

void Service::reapFinished()
{
    std::vector<uint64_t> done;
    {
        std::lock_guard lock(m_finishedMutex);
        done.swap(m_finished);
    }
    for (uint64_t id : done) {
        auto it = std::find_if(m_tunnels.begin(), m_tunnels.end(), [id](const Tunnel &t) { return t.id == id; });
        if (it == m_tunnels.end())
            continue;
        it->thread.join();
        replyText(it->call, m_stopping && it->closing.empty() ? "The connection service was stopped." : it->closing);
        dbus_message_unref(it->call);
        logf(LogLevel::Info, "Tunnel %llu ended", static_cast<unsigned long long>(id));
        m_tunnels.erase(it);
    }
    if (!done.empty() && !m_stopping)
        TunnelProcess::prepareSpare(g_tunnelProgram, g_tunnelUser, g_debug);
}

void Service::disconnect(DBusMessage *m)
{
    const char *sender = dbus_message_get_sender(m);
    const auto uid = sender ? callerUid(sender) : std::nullopt;
    dbus_uint32_t ended = 0;
    for (auto &t : m_tunnels)
        if ((uid && *uid == 0) || t.owner == sender)
            ended += t.session->cancel() ? 1 : 0;
    if (ended)
        logf(LogLevel::Info, "Disconnect from %s (%u tunnel(s) ended)", sender, ended);
    DBusMessage *r = dbus_message_new_method_return(m);
    dbus_message_append_args(r, DBUS_TYPE_UINT32, &ended, DBUS_TYPE_INVALID);
    dbus_connection_send(m_bus, r, nullptr);
    dbus_message_unref(r);
}

void Service::status(DBusMessage *m)
{
    const char *sender = dbus_message_get_sender(m);
    const auto uid = sender ? callerUid(sender) : std::nullopt;
    const Tunnel *latest = nullptr;
    for (const auto &t : m_tunnels)
        if ((uid && *uid == 0) || t.owner == sender)
            latest = &t;
    if (latest)
        latest->session->requestStats();
    replyText(m, latest ? latest->session->board()->json() : kNoTunnel);
}

void Service::filter(DBusMessage *m)
{
    if (!dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged"))
        return;
    // Anyone may send a signal to this service's unique name; only the bus's own says who left.
    const char *sender = dbus_message_get_sender(m);
    if (!sender || std::strcmp(sender, kBusName) != 0)
        return;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID))
        return;
    if (name[0] == ':' && newOwner[0] == '\0')
        ownerLeft(name);
}

void Service::ownerLeft(const std::string &owner)
{
    for (auto it = m_authorizations.begin(); it != m_authorizations.end();) {
        if ((*it)->owner != owner) {
            ++it;
            continue;
        }
        logf(LogLevel::Info, "%s left the bus before its tunnel could start", owner.c_str());
        dropAuthorization(**it);
        it = m_authorizations.erase(it);
    }
    for (auto &t : m_tunnels)
        if (t.owner == owner && t.session->cancel())
            logf(LogLevel::Info, "%s left the bus: ending its tunnel %llu", owner.c_str(), static_cast<unsigned long long>(t.id));
}

void Service::endAll()
{
    m_stopping = true;
    for (auto &a : m_authorizations) {
        replyError(a->call, kErrFailed, "The connection service was stopped.");
        dropAuthorization(*a);
    }
    m_authorizations.clear();
    for (auto &t : m_tunnels)
        t.session->cancel();
}

int Service::run()
{
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int busFd = -1;
    if (m_wake < 0 || sigfd < 0 || !dbus_connection_get_unix_fd(m_bus, &busFd)) {
        logf(LogLevel::Error, "corlithd cannot set up its main loop");
        return 1;
    }
    static const DBusObjectPathVTable vtable{nullptr, &Service::onMessage, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(m_bus, kPath, &vtable, this);
    dbus_connection_add_filter(m_bus, &Service::onFilter, this, nullptr);
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(m_bus, "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'", &err);
    if (dbus_error_is_set(&err)) {
        logf(LogLevel::Error, "corlithd cannot watch the bus: %s", err.message);
        return 1;
    }
    const int ownRc = dbus_bus_request_name(m_bus, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (ownRc != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        logf(LogLevel::Error, "corlithd cannot own %s: %s", kName, dbus_error_is_set(&err) ? err.message : "it has another owner");
        dbus_error_free(&err);
        return 1;
    }
    logf(LogLevel::Info, "corlithd serves %s", kName);

    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
        while (dbus_connection_dispatch(m_bus) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        dbus_connection_flush(m_bus);
        if (!m_busLost && !dbus_connection_get_is_connected(m_bus)) {
            // Once: the tunnels take a while to end, and the loop waits for them below.
            m_busLost = true;
            logf(LogLevel::Warn, "corlithd lost the system bus; ending every tunnel");
            endAll();
        }
        expireAuthorizations();
        const bool idle = m_tunnels.empty() && m_authorizations.empty();
        if (!idle)
            idleSince = std::chrono::steady_clock::now();
        if (idle && (m_stopping || !dbus_connection_get_is_connected(m_bus)))
            break;
        if (idle && m_idleSeconds > 0 && std::chrono::steady_clock::now() - idleSince >= std::chrono::seconds(m_idleSeconds)) {
            if (m_released)
                break;
            // Give the name back first: a call that comes meanwhile starts a new service; one
            // already queued here is answered in the next round (a Connect with kErrEnding).
            dbus_bus_release_name(m_bus, kName, nullptr);
            m_released = true;
            idleSince = std::chrono::steady_clock::now() - std::chrono::seconds(m_idleSeconds);
        }
        // A lost bus's socket is closed (its number may be reused): no longer polled, or poll
        // would return at once, round after round, until the last tunnel has ended.
        pollfd fds[3] = {{m_busLost ? -1 : busFd, POLLIN, 0}, {m_wake, POLLIN, 0}, {sigfd, POLLIN, 0}};
        const int n = poll(fds, 3, 250);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            dbus_connection_read_write(m_bus, 0);
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            (void)!read(m_wake, &v, sizeof v);
            tellUp();
            reapFinished();
        }
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo si{};
            (void)!read(sigfd, &si, sizeof si);
            logf(LogLevel::Info, "corlithd stopping (signal %u); ending every tunnel", si.ssi_signo);
            endAll();
        }
        if (m_stopping && m_tunnels.empty())
            break;
    }
    dbus_connection_flush(m_bus);
    logf(LogLevel::Info, "corlithd ends");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Session cookies pass through this process: no core dump of it, and no process of root's
    // without CAP_SYS_PTRACE reads its memory.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    int idleSeconds = 30;
    LogLevel level = LogLevel::Info;
    std::optional<uint32_t> trustedUid;
    int authorizationSeconds = kAuthorizationTimeoutSeconds;
    std::string tunnelUser; // "": a dynamic uid per tunnel
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--idle-exit=", 0) == 0)
            idleSeconds = std::atoi(a.c_str() + 12);
        else if (a == "--debug")
            level = LogLevel::Debug, g_debug = true;
        else if (a.rfind("--tunnel-user=", 0) == 0 && a.size() > 14)
            tunnelUser = a.substr(14);
        else if (a.rfind("--authorized-user=", 0) == 0 && a.size() > 18 &&
                 a.find_first_not_of("0123456789", 18) == std::string::npos && a.size() <= 18 + 9)
            trustedUid = uint32_t(std::stoul(a.substr(18)));
        else if (a.rfind("--authorization-timeout=", 0) == 0 && a.size() > 24 && a.size() <= 24 + 5 &&
                 a.find_first_not_of("0123456789", 24) == std::string::npos && std::stoi(a.substr(24)) > 0)
            authorizationSeconds = std::stoi(a.substr(24));
        // How long a tunnel may be without its gateway before it ends (default 300 s); for
        // tests, which cannot wait five minutes. Root's choice: it starts the service.
        else if (a.rfind("--reconnect-bound=", 0) == 0 && a.size() > 18 && a.size() <= 18 + 5 &&
                 a.find_first_not_of("0123456789", 18) == std::string::npos && std::stoi(a.substr(18)) > 0)
            TunnelProcess::setReconnectBound(std::stoi(a.substr(18)));
        else {
            std::fprintf(stderr, "usage: corlithd [--idle-exit=SECONDS] [--debug] [--authorized-user=UID] "
                                 "[--authorization-timeout=SECONDS] [--tunnel-user=NAME] [--reconnect-bound=SECONDS]\n");
            return 2;
        }
    }
    // The journal (or the terminal) gets the log, through the engine's redaction; the service
    // never opens a log file.
    Log::init();
    Log::configure(level, "");
    if (geteuid() != 0)
        logf(LogLevel::Warn, "corlithd runs without root: tunnels will fail");
    // Before any thread: each has its own capability sets.
    if (std::string why; !keepServiceCapabilities(why))
        logf(LogLevel::Warn, "corlithd cannot narrow its capabilities: %s", why.c_str());
    {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string path(self, n > 0 ? size_t(n) : 0);
        g_tunnelProgram = path.substr(0, path.find_last_of('/') + 1) + "corlith-tunnel";
    }
    if (!tunnelUser.empty()) {
        const passwd *pw = getpwnam(tunnelUser.c_str());
        if (!pw || pw->pw_uid == 0) {
            logf(LogLevel::Error, "corlithd: the tunnel user \"%s\" is not an unprivileged account", tunnelUser.c_str());
            return 2;
        }
        g_tunnelUser.uid = pw->pw_uid;
        g_tunnelUser.gid = pw->pw_gid;
    }
    // A service killed under a tunnel could not take back its DNS and its routes outside the
    // device; they go now (the library calls the service again when it sees it die).
    Session::takeBackLeftovers();
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!bus) {
        logf(LogLevel::Error, "corlithd cannot reach the system bus: %s", err.message);
        dbus_error_free(&err);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(bus, false);
    if (trustedUid)
        logf(LogLevel::Info, "uid %u may connect without asking polkit (started so by root)", *trustedUid);
    Service service(bus, idleSeconds, trustedUid, authorizationSeconds);
    TunnelProcess::prepareSpare(g_tunnelProgram, g_tunnelUser, g_debug);
    const int rc = service.run();
    TunnelProcess::dropSpare();
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return rc;
}

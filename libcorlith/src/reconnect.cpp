// The tunnel's life after it came up: libopenconnect's main loop, the way back to the gateway
// when it is lost (dead peer, broken link, a new path, the machine's sleep), and how the
// connection ends. The session cookie takes the tunnel back (no new login); meanwhile the
// tunnel's device, routes and DNS stay as they are, so that nothing meant for the tunnel leaves
// by another way. Only the gateway refusing the cookie or the bound passing without the gateway
// ends the connection.
#include "session.h"

#include "appnotice.h"
#include "corlith_closing.h"
#include "hostwatch.h"
#include "log.h"
#include "sessiontext.h"
#include "tunnelnetwork.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <net/if.h>
#include <openconnect.h>

namespace tessaway::corlith {

namespace {

// libopenconnect's first wait between two reconnect attempts (each later one waits this much
// longer, up to RECONNECT_INTERVAL_MAX): short, since a lost gateway is mostly back soon.
constexpr int kReconnectIntervalS = 2;
// The longest dead-peer interval the engine goes by, whatever the gateway asks for.
constexpr int kDpdMaxSeconds = 30;

} // namespace

std::string spokenDuration(std::chrono::seconds d)
{
    const long s = long(d.count());
    if (s % 60 == 0)
        return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

std::string Session::networkLost() const
{
    char text[256];
    std::snprintf(text, sizeof text, CORLITH_CLOSING_NETWORK_LOST_FMT, spokenDuration(m_bound).c_str());
    return text;
}

// The tunnel's state changes once it is up: the board, the log, whoever listens
// (setOnStateChanged) and the application on the session bus hear of it in that order.
void Session::enterState(const std::string &state)
{
    {
        std::lock_guard lock(m_board->mutex);
        if (m_board->state == state)
            return;
        m_board->state = state;
    }
    {
        std::lock_guard lock(m_reconnect.mutex);
        if (state == "connected") {
            m_reconnect.lostSince.reset();
            m_reconnect.negotiating = false;
        } else if (!m_reconnect.lostSince)
            m_reconnect.lostSince = std::chrono::steady_clock::now();
    }
    logf(LogLevel::Info, "The tunnel to %s is %s", m_tunnel.gateway.c_str(), state.c_str());
    if (m_onStateChanged)
        m_onStateChanged(state);
    if (m_tellApplication && !cancelled())
        tellApplicationAndLog(state);
}

// libopenconnect probes a silent peer after its dead-peer interval, again every half interval,
// and declares it dead once twice the interval has passed, on whole seconds: up to 2.5 intervals
// and a second. It takes the gateway's interval (X-CSTP-DPD) at each connection, as a floor over
// anything asked before. Asking, once each connection is made, for two fifths of the gateway's
// interval (of at most kDpdMaxSeconds) notices a dead gateway within its own interval plus a
// second, and within half a minute where it asks for longer. (libopenconnect's shortest interval
// is 2 s: a gateway that asks for less than 5 s gets its dead peer noticed within 6 s.)
void Session::noticeDpd(const std::string &progress)
{
    int dpd = 0;
    if (std::sscanf(progress.c_str(), "CSTP connected. DPD %d", &dpd) != 1 || dpd <= 0)
        return;
    if (!m_gatewayDpd)
        m_gatewayDpd = dpd;
    const int wanted = std::max(1, std::min(m_gatewayDpd, kDpdMaxSeconds) * 2 / 5);
    openconnect_set_dpd(m_vpn, wanted);
    logf(LogLevel::Debug, "The gateway's dead-peer interval is %d s; probing every %d s", m_gatewayDpd, std::max(2, wanted));
}

void Session::reconnectNow(const char *why)
{
    {
        std::lock_guard lock(m_reconnect.mutex);
        if (!m_reconnect.running || m_reconnect.sleeping)
            return;
    }
    logf(LogLevel::Info, "%s", why);
    std::lock_guard lock(m_line.mutex);
    m_line.send(OC_CMD_PAUSE);
}

void Session::reconnectUnlessConnected()
{
    {
        std::lock_guard lock(m_board->mutex);
        if (m_board->state == "connected") {
            logf(LogLevel::Info, "The way to the gateway is back as it was; the tunnel is already connected again");
            return;
        }
    }
    {
        std::lock_guard lock(m_reconnect.mutex);
        if (m_reconnect.negotiating) {
            logf(LogLevel::Info, "The way to the gateway is back as it was; the tunnel is already getting through on it");
            return;
        }
    }
    reconnectNow("The way to the gateway is back: reconnecting at once");
}

void Session::sleep(bool sleeping)
{
    {
        std::lock_guard lock(m_reconnect.mutex);
        if (!m_reconnect.running || m_reconnect.sleeping == sleeping)
            return;
        m_reconnect.sleeping = sleeping;
        if (!sleeping)
            m_reconnect.lostSince = std::chrono::steady_clock::now(); // the bound runs from the wake-up
    }
    m_reconnect.changed.notify_all();
    if (sleeping) {
        logf(LogLevel::Info, "The machine is going to sleep: the tunnel pauses");
        std::lock_guard lock(m_line.mutex);
        m_line.send(OC_CMD_PAUSE);
    } else {
        logf(LogLevel::Info, "The machine woke up: reconnecting at once");
    }
}

// From the bound's watch: the connection ends once the gateway has been away for the bound.
void Session::checkBound()
{
    {
        std::lock_guard lock(m_reconnect.mutex);
        if (m_reconnect.boundPassed || m_reconnect.sleeping || !m_reconnect.lostSince ||
            std::chrono::steady_clock::now() - *m_reconnect.lostSince < m_bound)
            return;
        m_reconnect.boundPassed = true;
    }
    m_reconnect.changed.notify_all();
    logf(LogLevel::Info, "No way back to the gateway for %s: the connection ends", spokenDuration(m_bound).c_str());
    // Detach rather than cancel: a logoff would only wait for the unreachable gateway.
    std::lock_guard lock(m_line.mutex);
    m_line.send(OC_CMD_DETACH);
}

// Runs the main loop until the connection ends; returns the closing message.
std::string Session::keepTunnel()
{
    {
        std::lock_guard lock(m_reconnect.mutex);
        m_reconnect.running = true;
    }
    struct NotRunning {
        Reconnect &r;
        ~NotRunning()
        {
            std::lock_guard lock(r.mutex);
            r.running = false;
        }
    } notRunning{m_reconnect};
    HostWatch::Events events;
    events.tick = [this] { checkBound(); };
    if (m_ownNetwork && m_network) {
        // This process owns the network: it watches the host itself. (A service's tunnel
        // process hears of the host from the service.)
        std::lock_guard lock(m_board->mutex);
        events.gateway = m_board->gatewayAddress;
        events.tunnelIndex = int(if_nametoindex(m_board->device.c_str()));
        events.pathAtSetup = m_network->pathAtSetup();
        events.watchSleep = true;
    }
    events.pathChanged = [this](bool asBefore) {
        m_network->followGateway();
        if (asBefore)
            reconnectUnlessConnected();
        else
            reconnectNow();
    };
    events.pathLost = [this] { reconnectNow("The way to the gateway is gone: reconnecting"); };
    events.sleeping = [this](bool sleeping) { sleep(sleeping); };
    const HostWatch watch(std::move(events));
    const auto boundPassed = [this] {
        std::lock_guard lock(m_reconnect.mutex);
        return m_reconnect.boundPassed;
    };
    for (;;) {
        // libopenconnect's own limit lies beyond the bound, which the watch keeps.
        const int rc = openconnect_mainloop(m_vpn, int(m_bound.count()) + 60, kReconnectIntervalS);
        {
            std::lock_guard lock(m_reconnect.mutex);
            m_reconnect.negotiating = false;
        }
        if (cancelled())
            return "";
        if (boundPassed())
            return networkLost();
        if (m_certChanged)
            return CORLITH_CLOSING_CERT_CHANGED;
        if (rc == 0) {
            // Paused on purpose: for the machine's sleep (until it wakes), or to reconnect at once
            // (the next round of the main loop does, with the cookie).
            enterState("reconnecting");
            std::unique_lock lock(m_reconnect.mutex);
            m_reconnect.changed.wait(lock, [this] { return !m_reconnect.sleeping || cancelled(); });
            if (cancelled())
                return "";
            continue;
        }
        logf(LogLevel::Info, "Main loop ended (%d)", rc);
        // The gateway refused the cookie on the way back (restarted, the session ended there,
        // the cookie expired): the session is gone. A gateway that ends a live session on the
        // tunnel itself (its administrator, its shutdown) says so with its own reason below,
        // which the application takes as a deliberate end, not one to log in again after.
        if (rc == -EPERM)
            return CORLITH_CLOSING_SESSION_ENDED;
        if (rc == -ETIMEDOUT)
            return networkLost();
        return "The gateway ended the session" + (m_lastError.empty() ? "." : " (" + m_lastError + ").");
    }
}

} // namespace tessaway::corlith

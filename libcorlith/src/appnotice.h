// Tells the application how the tunnel is. The application owns the bus name
// "com.brannox.demo" on the user's session bus and answers com.brannox.demo.vpn.statusChanged
// on /com/brannox/demo/vpn with one a{sv} argument; the engine calls it with
// {"connected": <true>, "state": "connected"} once the tunnel is configured and again after each
// reconnection, and with {"connected": <true>, "state": "reconnecting"} when a reconnection
// starts ("connected" stays true while the tunnel exists).
//
// When the gateway's login continues in a web browser, the engine calls
// com.brannox.demo.vpn.openLoginPage with {"address": <the login page's https address>}: the
// application checks the address and opens it in the user's browser, or answers an error
// saying why it did not.
//
// The call is made on a private bus connection of its own, opened and closed on the calling
// thread (no thread of its own, no shared connection, never the process-ending behaviour of
// libdbus' shared bus connections). Every wait on the bus is bounded by `timeoutMs` in all:
// a missing bus, a bus that does not answer and a name that nobody owns are reported, never
// waited for, and nothing is started on the bus (no auto-start, no autolaunch).
#pragma once

#include <cstdint>
#include <string>

namespace tessaway::corlith {

struct AppNotice {
    bool delivered = false; // the application answered the call
    std::string reason;     // otherwise: why nobody was told (one sentence, for the log)
};

// `state`: "connected" or "reconnecting".
AppNotice tellApplication(const std::string &state, int timeoutMs);

// Tells the application the counter of the next code of the HOTP token of the profile being
// connected: com.brannox.demo.vpn.tokenUsed with {"counter": <t>}, bounded like tellApplication.
AppNotice tellApplicationTokenCounter(uint64_t counter, int timeoutMs);
// Asks the application to open the gateway's login page in the user's browser: delivered when
// the application answered that it did.
AppNotice askApplicationToOpenLoginPage(const std::string &address, int timeoutMs);

// tellApplication with the outcome in the engine's log ("up" for "connected"), bounded to half a
// second: the tunnel does not wait on a slow application.
void tellApplicationAndLog(const std::string &state);

} // namespace tessaway::corlith

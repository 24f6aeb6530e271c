#pragma once

#include "engine/resultport.h"
#include "profiles/profile.h"

namespace tessaway {

// Runs one connection on a thread of its own: opens the engine library (a handle of the
// worker's own), hands `request` over, calls vpnConnect and, when it returns, sends its
// closing message with `tag` through `sender`. `tag` is opaque here; the caller uses it to
// tell connections apart.
//
// A failure inside still ends in a closing message, so the connection is never left marked
// connected: the loader's or the missing entry point's error, or unreadableClosingMessage when
// vpnConnect returned null or malformed UTF-8. After the message, the worker sends its end
// notice (sendEnded) with the same tag. It never calls initLogger nor looks up any other entry
// point. Returns once the thread is started; throws Error when no thread can be started.
void startConnectWorker(Json request, quint64 tag, ResultSender sender);

inline constexpr const char *unreadableClosingMessage =
    "The VPN engine ended the connection without a readable message.";

} // namespace tessaway

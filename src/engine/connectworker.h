#pragma once

#include "engine/resultport.h"
#include "profiles/profile.h"

namespace tessaway {

// Runs one connection on a thread of its own: opens the engine library (a handle of the
// worker's own), hands `request` over, calls vpnConnect and, when it returns, sends its
// closing message with `tag` through `sender`. `tag` is opaque here; the caller uses it to
// tell connections apart.
//
// Any failure inside (library missing, vpnConnect missing, a null or malformed result) ends
// the worker without sending anything. It never calls initLogger nor looks up any other entry
// point. Returns once the thread is started; throws Error when no thread can be started.
void startConnectWorker(Json request, quint64 tag, ResultSender sender);

} // namespace tessaway

#include "engine/connectworker.h"

#include "engine/nativevpnbindings.h"
#include "profiles/error.h"

#include <system_error>
#include <thread>

namespace tessaway {

namespace {

void runConnection(const Json &request, quint64 tag, const ResultSender &sender) noexcept
{
    try {
        NativeVpnBindings bindings(NativeVpnBindings::openLibrary());
        const QString message = bindings.vpnConnect(request);
        sender.send(tag, message);
    } catch (...) {
        // Nobody waits for a worker's message: a connection that cannot report its end stays
        // marked connected until the user disconnects it.
    }
    // The service still learns that the thread is over, so a pending disconnect stops
    // waiting for it.
    sender.sendEnded(tag);
}

} // namespace

void startConnectWorker(Json request, quint64 tag, ResultSender sender)
{
    try {
        // Detached on purpose: vpnConnect blocks for the whole connection and the application
        // never waits for it (not even at exit, which just ends the process). The thread
        // owns its request and shares nothing with the rest but the sender, whose port may
        // go away safely.
        std::thread(
            [request = std::move(request), tag, sender = std::move(sender)] {
                runConnection(request, tag, sender);
            })
            .detach();
    } catch (const std::system_error &e) {
        throw Error(std::string("Could not start a thread for the connection: ") + e.what());
    }
}

} // namespace tessaway

#include "engine/connectworker.h"

#include "engine/nativevpnbindings.h"
#include "profiles/error.h"

#include <system_error>
#include <thread>

namespace tessaway {

namespace {

void runConnection(const Json &request, quint64 tag, const ResultSender &sender) noexcept
{
    // Every way out sends a closing message: a connection whose end the service never hears
    // of would stay marked connected for good.
    QString message;
    try {
        NativeVpnBindings bindings(NativeVpnBindings::openLibrary());
        message = bindings.vpnConnect(request);
    } catch (const UnreadableEngineText &) {
        message = QString::fromLatin1(unreadableClosingMessage);
    } catch (const Error &e) {
        message = e.message(); // the library or its vpnConnect is missing
    } catch (...) {
        message = QString::fromLatin1(unreadableClosingMessage);
    }
    sender.send(tag, message);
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

/*
 * Turns process signals into one callback run from the event loop. The handler writes a byte into
 * a socket pair kept at file scope, a notifier wakes on the other end, and its slot drains the
 * bytes before calling back. Handlers go in only after the sockets and notifier exist.
 */
#include "terminationsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tessaway {

namespace {

int g_sockets[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onTerminationSignal(int)
{
    // The handler may interrupt code between a failed call and its look at errno, which write
    // could overwrite.
    const int saved = errno;
    const char one = 1;
    (void)!::write(g_sockets[0], &one, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject *parent)
    : QObject(parent), m_onSignal(std::move(onSignal))
{
    // Non-blocking serves both ends: the drain loop stops once the socket is empty, and a full
    // socket cannot stall the handler.
    if (g_sockets[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_sockets) != 0)
        return;
    m_notifier = new QSocketNotifier(g_sockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(g_sockets[1], buffer, sizeof buffer) > 0) {
        }
        // A second signal while ending changes nothing: the end is already bounded in time.
        if (!std::exchange(m_fired, true) && m_onSignal)
            m_onSignal();
    });
    struct sigaction action = {};
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Default actions return first, so that no later signal makes the handler write to a closed
    // descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    for (int &fd : g_sockets) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace tessaway

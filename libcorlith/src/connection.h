// One vpnConnect: the login in this process, the tunnel in the connection service (corlithd)
// when it is reachable on the system bus, else in this process when it may create tunnels
// (root), else a closing message saying how to install the service. Thread-safety as Session:
// run() on the connecting thread; cancel() and requestStats() from any thread.
#pragma once

#include "session.h"

#include <atomic>
#include <memory>
#include <string>

struct DBusConnection;

namespace tessaway::corlith {

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    std::string run(const char *requestText);
    bool cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    void requestStats();
    std::shared_ptr<const StatusBoard> board() const { return m_board; }

private:
    std::string throughService(const char *requestText, DBusConnection *bus);
    void wake();

    Session m_session; // the login (and, in this process, the tunnel)
    std::shared_ptr<StatusBoard> m_board;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_statsWanted{false};
    int m_wake = -1; // eventfd: cancel() or requestStats() for the service's connection loop
};

// The closing message when there is neither a service nor the right to create tunnels.
extern const char *const kServiceMissing;

} // namespace tessaway::corlith

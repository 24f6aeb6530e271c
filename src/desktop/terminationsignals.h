#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace tessaway {

// SIGTERM, SIGINT and SIGHUP (a logout, a service manager, Ctrl+C in a terminal) end the
// application as the tray's "Exit" does: `onSignal` runs once, on the UI thread, from the event
// loop. The handler itself only writes a byte to a socket the event loop watches.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(std::function<void()> onSignal, QObject *parent = nullptr);
    ~TerminationSignals() override;

private:
    std::function<void()> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
    bool m_fired = false;
};

} // namespace tessaway

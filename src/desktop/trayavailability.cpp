/*
 * Polls a probe and turns its answers into a tray state and a notice. The constructor, the timer
 * and a close request all go through refresh(), which signals only changes. A close request then
 * exits or not by the state just read.
 */
#include "desktop/trayavailability.h"

namespace tessaway {

const QString TrayAvailability::noTrayNotice =
    QStringLiteral("No tray found: closing the window exits.");

TrayAvailability::TrayAvailability(Probe probe, std::function<void()> exit, int pollMs, QObject *parent)
    : QObject(parent)
    , m_probe(std::move(probe))
    , m_exit(std::move(exit))
{
    m_poll.setInterval(pollMs);
    connect(&m_poll, &QTimer::timeout, this, &TrayAvailability::refresh);
    m_poll.start();
    refresh();
}

void TrayAvailability::refresh()
{
    const bool available = m_probe ? m_probe() : false;
    // m_noticeGiven outlasts the text: for the answers no, yes, no the notice is set, cleared, and
    // then stays empty.
    if (!available && !m_noticeGiven) {
        m_noticeGiven = true;
        setNotice(noTrayNotice);
    } else if (available) {
        setNotice(QString());
    }
    if (available == m_available)
        return;
    m_available = available;
    Q_EMIT availableChanged();
}

void TrayAvailability::dismissNotice()
{
    setNotice(QString());
}

void TrayAvailability::setNotice(const QString &notice)
{
    if (notice == m_notice)
        return;
    m_notice = notice;
    Q_EMIT noticeChanged();
}

void TrayAvailability::exitApplication()
{
    if (m_exit)
        m_exit();
}

bool TrayAvailability::closeRequested()
{
    // The last poll may be a whole interval old, and the tray may have gone since.
    refresh();
    if (m_available)
        return false;
    exitApplication();
    return true;
}

} // namespace tessaway

#include "engine/resultport.h"

#include <QMetaObject>

#include <mutex>

namespace tessaway {

namespace detail {
struct ResultLink
{
    std::mutex mutex;
    ResultPort *port = nullptr;
};
} // namespace detail

ResultSender::ResultSender(std::shared_ptr<detail::ResultLink> link)
    : m_link(std::move(link))
{
}

template<typename Deliver>
bool ResultSender::post(Deliver deliver) const
{
    if (!m_link)
        return false;
    // Held while posting so the port cannot be destroyed in between; an event posted to it
    // and not yet delivered is dropped by Qt when it is destroyed.
    const std::lock_guard lock(m_link->mutex);
    ResultPort *port = m_link->port;
    if (!port)
        return false;
    QMetaObject::invokeMethod(port, [port, deliver] { deliver(port); }, Qt::QueuedConnection);
    return true;
}

bool ResultSender::send(quint64 tag, const QString &message) const
{
    return post([tag, message](ResultPort *port) { Q_EMIT port->received(tag, message); });
}

bool ResultSender::sendEnded(quint64 tag) const
{
    return post([tag](ResultPort *port) { Q_EMIT port->ended(tag); });
}

ResultPort::ResultPort(QObject *parent)
    : QObject(parent)
    , m_link(std::make_shared<detail::ResultLink>())
{
    m_link->port = this;
}

ResultPort::~ResultPort()
{
    const std::lock_guard lock(m_link->mutex);
    m_link->port = nullptr;
}

ResultSender ResultPort::sender() const
{
    return ResultSender(m_link);
}

} // namespace tessaway

#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace tessaway {

class ResultPort;

namespace detail {
// What a port and its senders share: the port while it lives, null after.
struct ResultLink;
} // namespace detail

// The send end of a one-way channel to a ResultPort. Copyable and safe to use from any
// thread. A message is delivered later on the port's own thread, through its event loop; once
// the port is gone, sending does nothing.
class ResultSender
{
public:
    ResultSender() = default; // bound to no port: sends go nowhere

    // Returns false when the port no longer exists (nothing is queued then).
    bool send(quint64 tag, const QString &message) const;
    // Tells the port that the worker behind `tag` is over, whether or not it sent a message.
    // Arrives after any message the same worker sent.
    bool sendEnded(quint64 tag) const;

private:
    friend class ResultPort;
    explicit ResultSender(std::shared_ptr<detail::ResultLink> link);
    // Queues `deliver(port)` to the port's thread; false when the port is gone.
    template<typename Deliver>
    bool post(Deliver deliver) const;
    std::shared_ptr<detail::ResultLink> m_link;
};

// The receive end, living on the thread that created it (the UI thread). Each send becomes
// one `received` emission there, in the order the sends happened.
class ResultPort : public QObject
{
    Q_OBJECT

public:
    explicit ResultPort(QObject *parent = nullptr);
    ~ResultPort() override;

    ResultSender sender() const;

Q_SIGNALS:
    // `tag` is whatever the sender attached; the port passes it on untouched.
    void received(quint64 tag, const QString &message);
    void ended(quint64 tag);

private:
    std::shared_ptr<detail::ResultLink> m_link;
};

} // namespace tessaway

/*
 * Decides over the session bus whether this process is the first instance, and carries activation
 * requests between instances. A process whose claim() answers runningElsewhere can call
 * activateRunningInstance(), which reaches the Activate slot of the ApplicationActivation object
 * that the owner exported with install(). All three slots end in the same callback.
 */
#include "desktop/singleinstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace tessaway {

SingleInstance::Claim SingleInstance::claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return Claim::noSessionBus;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.interface()->registerService(QString::fromLatin1(busName),
                                         QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    // An invalid reply means that the bus call itself failed, so validity is tested before the
    // value.
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return Claim::owned;
    // Tells a name held by another process from a plain refusal. Should the owner quit between the
    // two calls, this start also carries on alone.
    if (bus.interface()->isServiceRegistered(QString::fromLatin1(busName)))
        return Claim::runningElsewhere;
    // The bus refused for another reason (policy): nobody else owns it, so go on.
    return Claim::noSessionBus;
}

bool SingleInstance::activateRunningInstance(QString *error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(busName),
                                                       QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName),
                                                       QStringLiteral("Activate"));
    // Activate takes a map of platform data; even an empty one must be sent for the call to match
    // the method's signature.
    call << QVariantMap();
    // Blocks the caller for at most 5000 ms; a timeout arrives as an error message like other
    // failures.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (error)
            *error = reply.errorMessage();
        return false;
    }
    return true;
}

ApplicationActivation::ApplicationActivation(std::function<void()> activate, QObject *parent)
    : QObject(parent)
    , m_activate(std::move(activate))
{
}

bool ApplicationActivation::install()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // Slot names and parameter types become the D-Bus methods, so renaming or retyping a slot
    // changes what callers must send.
    return bus.registerObject(QString::fromLatin1(SingleInstance::objectPath), this,
                              QDBusConnection::ExportAllSlots);
}

void ApplicationActivation::Activate(const QVariantMap &)
{
    // Calling an empty std::function would throw. The reply goes out after the slot returns, so a
    // slow callback uses up the caller's 5000 ms.
    if (m_activate)
        m_activate();
}

void ApplicationActivation::Open(const QStringList &, const QVariantMap &)
{
    // The application opens no files or addresses; opening it is all that is asked.
    if (m_activate)
        m_activate();
}

void ApplicationActivation::ActivateAction(const QString &, const QVariantList &, const QVariantMap &)
{
    // The action's name and parameters are ignored: whichever action is asked for, the result is a
    // plain activation.
    if (m_activate)
        m_activate();
}

} // namespace tessaway

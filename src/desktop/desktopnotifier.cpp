/*
 * Turns tunnel events into desktop notifications over D-Bus, and clicks on them into
 * openRequested. The event methods build their text with textFor and hand it to notify, which
 * sends the message callFor makes for the route chosen at construction. On the service route the
 * id in the reply is kept in m_lastId, which the next message names as the one to replace and
 * onActionInvoked compares with a click. The portal route needs no such state, since portalId is
 * the same for every notification.
 */
#include "desktop/desktopnotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QUrl>

namespace tessaway {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Notification");
// The action a click on the notification itself runs.
const QString kDefaultAction = QStringLiteral("default");
const QString kPortalOpenAction = QStringLiteral("app.open");
} // namespace

DesktopNotifier::Text DesktopNotifier::textFor(Event event, const QString &profileName, const QString &detail)
{
    switch (event) {
    case Event::cameUp:
        return {QStringLiteral("%1 is connected").arg(profileName),
                detail.isEmpty() ? QStringLiteral("The tunnel is up.")
                                 : QStringLiteral("The tunnel is up with the address %1.").arg(detail)};
    case Event::dropped:
        return {QStringLiteral("%1 was disconnected").arg(profileName),
                detail.isEmpty() ? QStringLiteral("The connection ended.") : detail};
    case Event::notConnected:
        return {QStringLiteral("%1 could not connect").arg(profileName),
                detail.isEmpty() ? QStringLiteral("The connection could not be made.") : detail};
    case Event::reconnected:
        return {QStringLiteral("%1 is connected again").arg(profileName),
                QStringLiteral("The tunnel is back up.")};
    }
    // Reached only with a value outside the enumerators; title and body are then both empty.
    return {};
}

DesktopNotifier::Route DesktopNotifier::defaultRoute()
{
    // Only the exact value "1" counts: "true" or "yes" leaves the choice to the sandbox file.
    if (qEnvironmentVariable("TESSAWAY_NOTIFY_PORTAL") == QLatin1String("1")
        || QFile::exists(QStringLiteral("/.flatpak-info")))
        return Route::portal;
    return Route::notifications;
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, Route route, const QString &iconPath, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_route(route)
    , m_iconPath(iconPath)
{
    // Only the chosen route's signal is subscribed. The slots are looked up by these strings at
    // run time, so their parameter types must keep matching the signal's arguments.
    if (m_route == Route::portal)
        m_bus.connect(kPortalService, kPortalPath, kPortalInterface, QStringLiteral("ActionInvoked"), this,
                      SLOT(onPortalActionInvoked(QString, QString, QVariantList)));
    else
        m_bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString)));
}

void DesktopNotifier::tunnelCameUp(const QString &profileName, const QString &address)
{
    notify(textFor(Event::cameUp, profileName, address));
}

void DesktopNotifier::tunnelDropped(const QString &profileName, const QString &reason)
{
    notify(textFor(Event::dropped, profileName, reason));
}

void DesktopNotifier::connectFailed(const QString &profileName, const QString &reason)
{
    notify(textFor(Event::notConnected, profileName, reason));
}

void DesktopNotifier::reconnected(const QString &profileName)
{
    notify(textFor(Event::reconnected, profileName, QString()));
}

QDBusMessage DesktopNotifier::callFor(const Text &text) const
{
    if (m_route == Route::portal) {
        QVariantMap notification{
            {QStringLiteral("title"), text.title},
            {QStringLiteral("body"), text.body},
            {QStringLiteral("default-action"), kPortalOpenAction},
        };
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface,
                                                           QStringLiteral("AddNotification"));
        // Reusing one id makes the portal replace the earlier notification.
        call << QString::fromLatin1(portalId) << notification;
        return call;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    const QString icon = m_iconPath.isEmpty() ? QString() : QUrl::fromLocalFile(m_iconPath).toString();
    // Order and types must fit Notify's signature, so m_lastId has to stay a uint. Its 0 asks for
    // a new notification, and the final -1 leaves the expiry time to the service.
    call << QStringLiteral("Tessaway") << m_lastId << icon << text.title << text.body
         << QStringList{kDefaultAction, QStringLiteral("Open")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("com.brannox.demo")}} << -1;
    return call;
}

void DesktopNotifier::notify(const Text &text)
{
    if (!m_bus.isConnected())
        return;
    if (m_route == Route::portal) {
        // Nobody waits on it: a desktop without the portal shows nothing, as without a service.
        m_bus.asyncCall(callFor(text));
        return;
    }
    // As a child of this object, the watcher goes with it, so a late reply cannot reach a
    // destroyed notifier.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(callFor(text)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        // Deferred, because the watcher is still emitting its signal here.
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        // An error keeps the previous id.
        if (!reply.isError())
            m_lastId = reply.value();
    });
}

void DesktopNotifier::notifyAndWait(const Text &text, int timeoutMs)
{
    // Blocks without running an event loop; the reply is discarded, so m_lastId is unchanged.
    if (m_bus.isConnected())
        m_bus.call(callFor(text), QDBus::Block, timeoutMs);
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    // Every application's clicks come by this signal: only ours open the window.
    if (id != 0 && id == m_lastId && action == kDefaultAction)
        Q_EMIT openRequested();
}

void DesktopNotifier::onPortalActionInvoked(const QString &id, const QString &action, const QVariantList &)
{
    // The portal names the action as given or without its "app." prefix.
    if (id == QLatin1String(portalId) && (action == kPortalOpenAction || action == kPortalOpenAction.mid(4)))
        Q_EMIT openRequested();
}

} // namespace tessaway

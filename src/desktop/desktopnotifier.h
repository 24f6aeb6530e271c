#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace tessaway {

// Desktop notifications about the connection: the tunnel came up, it dropped (with the reason),
// a reconnect succeeded. Sent to org.freedesktop.Notifications on the session bus or, inside a
// sandbox, to the desktop portal's org.freedesktop.portal.Notification. Clicking one opens the
// window (openRequested). Each new notification replaces the one before: they all speak of the
// one connection. Nothing is sent for a disconnect the user asked for: the caller only reports
// the events above.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    enum class Event { cameUp, dropped, notConnected, reconnected };
    struct Text
    {
        QString title;
        QString body;
        bool operator==(const Text &) const = default;
    };
    // `detail`: the tunnel address (cameUp) or the reason (dropped, notConnected); unused for
    // reconnected.
    static Text textFor(Event event, const QString &profileName, const QString &detail);

    enum class Route { notifications, portal };
    // The portal inside a Flatpak sandbox (/.flatpak-info exists) or when TESSAWAY_NOTIFY_PORTAL
    // is 1; the notification service otherwise.
    static Route defaultRoute();

    static constexpr const char *portalId = "connection";

    DesktopNotifier(QDBusConnection bus, Route route, const QString &iconPath = {}, QObject *parent = nullptr);

    void tunnelCameUp(const QString &profileName, const QString &address);
    void tunnelDropped(const QString &profileName, const QString &reason);
    void connectFailed(const QString &profileName, const QString &reason);
    void reconnected(const QString &profileName);

    void notify(const Text &text);
    // The same, waiting up to `timeoutMs` for the service's answer: for a notification sent
    // right before the process ends.
    void notifyAndWait(const Text &text, int timeoutMs);
    // The notification service's id of the last notification sent (0: none, or no answer yet).
    uint lastId() const { return m_lastId; }

Q_SIGNALS:
    // The user clicked one of this application's notifications.
    void openRequested();

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onPortalActionInvoked(const QString &id, const QString &action, const QVariantList &parameter);

private:
    QDBusMessage callFor(const Text &text) const;

    QDBusConnection m_bus;
    Route m_route;
    QString m_iconPath;
    // The id the notification service gave the last notification (0: none yet); the next one
    // replaces it, and only its click is ours.
    uint m_lastId = 0;
};

} // namespace tessaway

#pragma once

#include "app/appstate.h"
#include "app/connectionstate.h"
#include "profiles/profile.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace tessaway {



// The home screen's rows: one per profile of the AppState, in list order. The list view keeps
// its rows, scroll position and focus across the AppState's notifications because the model
// tells it exactly what changed: rows of profiles that left are removed, rows of new profiles
// inserted, and rows whose shown values changed are reported changed; every other row stays
// as it is. A reorder the model cannot express as removals and insertions resets it.
class ProfileListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessaway::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged FINAL)
    // Gives the running connection's line its address and time; without it rows show what the
    // AppState alone tells.
    Q_PROPERTY(tessaway::ConnectionStatus *connectionStatus READ connectionStatus WRITE setConnectionStatus
                   NOTIFY connectionStatusChanged FINAL)

public:
    enum Role {
        ProfileIdRole = Qt::UserRole + 1,
        NameRole,
        TypeRole,      // "openconnect", ...
        LogoRole,      // file URL of the type's picture; empty when the file is missing
        ConnectedRole, // the switch's position
        PendingRole,   // the engine has not reached the switch's position yet
        TunnelUpRole,  // the engine reported the tunnel of this profile up
        PhaseRole,     // the connection's phase by name ("off", "connecting", ...)
        StatusLineRole, // the line under the name: "Connecting…", "Connected · …", the last failure
    };
    Q_ENUM(Role)

    explicit ProfileListModel(QObject *parent = nullptr);

    AppState *appState() const { return m_appState; }
    void setAppState(AppState *state);
    ConnectionStatus *connectionStatus() const { return m_connectionStatus; }
    void setConnectionStatus(ConnectionStatus *status);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The profile shown in `row`; null when there is no such row.
    ProfilePtr profileAt(int row) const;
    // The row showing `profile` (the very object); -1 when none does.
    int rowOf(const Profile *profile) const;

    // Brings the rows in line with the AppState's list. Runs on every notification and
    // connection-state change; callers need not call it.
    void sync();

    // The picture of a profile type: assets/images/<type>.png beside the executable, as a
    // file URL; empty when that file does not exist.
    static QUrl logoFor(ProfileType type);

Q_SIGNALS:
    void appStateChanged();
    void connectionStatusChanged();

private:
    struct Row
    {
        ProfilePtr profile;
        QString name;
        ProfileType type = ProfileType::openconnect;
        bool connected = false;
        bool pending = false;
        bool tunnelUp = false;
        ConnectionPhase phase = ConnectionPhase::Off;
        QString statusLine;

        bool showsSame(const Row &other) const
        {
            return name == other.name && type == other.type && connected == other.connected
                && pending == other.pending && tunnelUp == other.tunnelUp && phase == other.phase
                && statusLine == other.statusLine;
        }
    };

    Row rowFor(const ProfilePtr &profile) const;

    QPointer<AppState> m_appState;
    QPointer<ConnectionStatus> m_connectionStatus;
    QMetaObject::Connection m_statusConnection;
    std::vector<Row> m_rows;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace tessaway

/*
 * Presents the profile list of the app state to item views as a flat model. Each row is a snapshot
 * of the values it shows, built by rowFor(); data() answers from these snapshots, so a view sees a
 * change only after a sync(). Signals of the app state and of the connection status both lead to
 * sync(), which compares the snapshots with the current list and announces the differences as
 * removals, insertions and changes. Profiles are matched by object address, so one edited in place
 * keeps its row.
 */
#include "profilelistmodel.h"

#include "app/appstate.h"
#include "engine/applayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace tessaway {

ProfileListModel::ProfileListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void ProfileListModel::setAppState(AppState *state)
{
    if (m_appState == state)
        return;
    // The old state's connections go first, otherwise its signals would still drive sync() after
    // the switch. A null state gets no connections, and the sync() below then empties the model.
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_appState = state;
    if (state) {
        m_connections << connect(state, &AppState::changed, this, &ProfileListModel::sync)
                      << connect(state, &AppState::connectionStateChanged, this, &ProfileListModel::sync)
                      << connect(state, &QObject::destroyed, this, [this] {
                             beginResetModel();
                             m_rows.clear();
                             endResetModel();
                         });
    }
    sync();
    Q_EMIT appStateChanged();
}

void ProfileListModel::setConnectionStatus(ConnectionStatus *status)
{
    if (m_connectionStatus == status)
        return;
    disconnect(m_statusConnection);
    m_connectionStatus = status;
    if (status)
        m_statusConnection = connect(status, &ConnectionStatus::changed, this, &ProfileListModel::sync);
    // Phase and status line come from a different source with and without a status object, so the
    // rows are compared again at once instead of at the next signal.
    sync();
    Q_EMIT connectionStatusChanged();
}

// The result is kept per type for the life of the process, a missing file as an empty URL. The
// disk is thus asked once per type, and a logo file added later is not picked up until a restart.
QUrl ProfileListModel::logoFor(ProfileType type)
{
    static QHash<int, QUrl> cache;
    const auto cached = cache.constFind(int(type));
    if (cached != cache.constEnd())
        return *cached;
    const QString path = applayout::dataFile(profileTypeLogo(type));
    const QUrl url = QFileInfo::exists(path) ? QUrl::fromLocalFile(path) : QUrl();
    cache.insert(int(type), url);
    return url;
}

// Dereferences the app state, so it must be set. sync() keeps to this: without a state the list
// counts as empty and no row is left to build.
ProfileListModel::Row ProfileListModel::rowFor(const ProfilePtr &profile) const
{
    Row row;
    row.profile = profile;
    row.name = profile->name;
    row.type = profile->type;
    row.connected = profile->connected;
    row.pending = m_appState->connectionPending(*profile);
    row.tunnelUp = m_appState->tunnelUp(*profile);
    if (m_connectionStatus) {
        row.phase = m_connectionStatus->phaseOf(*profile);
        row.statusLine = m_connectionStatus->summaryOf(*profile);
    } else {
        // Without a status object the phase is worked out from the state's own facts, and of the
        // details only the last error is passed on.
        row.phase = connectionPhase(ConnectionStatus::factsOf(*m_appState, *profile));
        row.statusLine = connectionSummary(row.phase, ConnectionDetails{{}, {}, profile->lastErr.value_or(QString())},
                                           QDateTime::currentDateTimeUtc());
    }
    // A change of this profile that could not be saved is said on its line too.
    if (const QString note = m_appState->unsavedNote(*profile); !note.isEmpty())
        row.statusLine = row.statusLine.isEmpty() ? note : row.statusLine + QStringLiteral(" · ") + note;
    return row;
}

void ProfileListModel::sync()
{
    static const ProfileList none;
    // A state that is not loaded counts as an empty list, so the removal pass clears the rows and
    // the later passes find nothing to do.
    const ProfileList &now = m_appState && m_appState->isLoaded() ? m_appState->profiles() : none;

    QHash<const Profile *, int> place;
    place.reserve(qsizetype(now.size()));
    for (size_t i = 0; i < now.size(); ++i)
        place.insert(now[i].get(), int(i));

    // Rows of profiles that left the list, in runs from the end.
    for (int i = int(m_rows.size()) - 1; i >= 0;) {
        if (place.contains(m_rows[size_t(i)].profile.get())) {
            --i;
            continue;
        }
        // Going backwards keeps the indexes still to be visited valid. With rows A, B, C, D and a
        // list of A, D, the run starts at last = 2 and stops at i = 0, so rows 1 to 2 are removed
        // in one step.
        const int last = i;
        while (i >= 0 && !place.contains(m_rows[size_t(i)].profile.get()))
            --i;
        beginRemoveRows({}, i + 1, last);
        m_rows.erase(m_rows.begin() + (i + 1), m_rows.begin() + (last + 1));
        endRemoveRows();
    }

    // The remaining rows must stand in the list's order; otherwise start over.
    int previous = -1;
    for (const Row &row : m_rows) {
        const int at = place.value(row.profile.get());
        // Rows A, B against a list B, A give places 1 and 0; 0 <= 1 shows the order changed. The
        // rebuilt rows are already fresh, hence the early return.
        if (at <= previous) {
            beginResetModel();
            m_rows.clear();
            for (const ProfilePtr &p : now)
                m_rows.push_back(rowFor(p));
            endResetModel();
            return;
        }
        previous = at;
    }

    // New profiles, in runs: what stands before the next kept row is new.
    for (size_t i = 0; i < now.size();) {
        if (i < m_rows.size() && m_rows[i].profile == now[i]) {
            ++i;
            continue;
        }
        // Rows now follow the list's order with gaps at most. For rows A, C and a list A, B, C, i
        // = 1 and end stops at 2, where C matches, so B alone is inserted at row 1.
        size_t end = i;
        while (end < now.size() && (i >= m_rows.size() || now[end] != m_rows[i].profile))
            ++end;
        beginInsertRows({}, int(i), int(end) - 1);
        std::vector<Row> added;
        added.reserve(end - i);
        for (size_t k = i; k < end; ++k)
            added.push_back(rowFor(now[k]));
        m_rows.insert(m_rows.begin() + qsizetype(i), added.begin(), added.end());
        endInsertRows();
        i = end;
    }

    // Rows whose shown values changed, in runs.
    for (size_t i = 0; i < m_rows.size();) {
        Row fresh = rowFor(m_rows[i].profile);
        if (fresh.showsSame(m_rows[i])) {
            ++i;
            continue;
        }
        const size_t first = i;
        // The snapshot is replaced before the signal, since views read data() in response. The row
        // that ends a run is left untouched and compared again by the outer loop.
        do {
            m_rows[i] = std::move(fresh);
            ++i;
            if (i < m_rows.size())
                fresh = rowFor(m_rows[i].profile);
        } while (i < m_rows.size() && !fresh.showsSame(m_rows[i]));
        Q_EMIT dataChanged(index(int(first)), index(int(i) - 1));
    }
}

int ProfileListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ProfileListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return row.name;
    case ProfileIdRole:
        return row.profile->id;
    case TypeRole:
        return profileTypeName(row.type);
    case LogoRole:
        return logoFor(row.type);
    case ConnectedRole:
        return row.connected;
    case PendingRole:
        return row.pending;
    case TunnelUpRole:
        return row.tunnelUp;
    case PhaseRole:
        return connectionPhaseName(row.phase);
    case StatusLineRole:
        return row.statusLine;
    default:
        return {};
    }
}

QHash<int, QByteArray> ProfileListModel::roleNames() const
{
    return {
        {ProfileIdRole, "profileId"}, {NameRole, "name"},           {TypeRole, "type"},
        {LogoRole, "logo"},           {ConnectedRole, "connected"}, {PendingRole, "pending"},
        {TunnelUpRole, "tunnelUp"},  {PhaseRole, "phase"},           {StatusLineRole, "statusLine"},
    };
}

// Gives null for a row out of range, which includes the -1 that rowOf() returns for an unlisted
// profile.
ProfilePtr ProfileListModel::profileAt(int row) const
{
    if (row < 0 || row >= int(m_rows.size()))
        return nullptr;
    return m_rows[size_t(row)].profile;
}

int ProfileListModel::rowOf(const Profile *profile) const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].profile.get() == profile)
            return int(i);
    return -1;
}

} // namespace tessaway

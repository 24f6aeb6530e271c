#pragma once

#include "profiles/profile.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

class AppState;

// The phases a connection goes through, as the user sees them. QML: ConnectionPhase.Connected.
namespace ConnectionPhases {
Q_NAMESPACE
QML_NAMED_ELEMENT(ConnectionPhase)
enum class Phase { Off, Connecting, Connected, Reconnecting, Ending, Failed };
Q_ENUM_NS(Phase)
} // namespace ConnectionPhases
using ConnectionPhase = ConnectionPhases::Phase;

// "off", "connecting", "connected", "reconnecting", "ending", "failed".
QString connectionPhaseName(ConnectionPhase phase);

// What the AppState knows of one profile's connection.
struct ConnectionFacts
{
    bool switchedOn = false;  // the profile is marked connected (its switch is on)
    bool pending = false;     // AppState::connectionPending
    bool tunnelUp = false;    // AppState::tunnelUp
    QString engineState;      // "state" of the engine's last status report; "" when none
    bool retrying = false;    // AppState::retrying: made again on the application's account
    OptText lastErr;
};

// Switched on: Connecting until the engine has confirmed the tunnel (and while a connection
// reported over is started afresh; Reconnecting when the application makes it again on its own
// account), then Connected, or Reconnecting while the engine's report
// says "reconnecting". Switched off: Ending while its connection still runs, then Failed when a
// last error with a text is left, else Off.
ConnectionPhase connectionPhase(const ConnectionFacts &facts);

// What the engine's status report adds to the line of a running connection.
struct ConnectionDetails
{
    QString tunnelAddress;    // "" when not known
    QDateTime connectedSince; // invalid when not known
    QString reason;           // the last error's text (Failed)
};

// The one-line text of a phase: "Connecting…", "Connected · 10.77.0.50 · 12 min" (address and
// time left out when not known; "1 h 5 min" from an hour on), "Reconnecting…",
// "Disconnecting…", the reason (Failed), "" (Off).
QString connectionSummary(ConnectionPhase phase, const ConnectionDetails &details, const QDateTime &now);

// The state of the connection that runs or ran last, for the window, the tray and
// notifications. Follows the AppState (its notifications and connection-state changes); while
// the tunnel is up it asks the engine for its status report every few seconds, which gives the
// tunnel's address, its start and the engine's finer state (reconnecting), and moves the
// connected time on.
class ConnectionStatus : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The connection status is made by the start-up sequence.")
    Q_PROPERTY(tessaway::ConnectionPhases::Phase phase READ phase NOTIFY changed FINAL)
    Q_PROPERTY(QString phaseName READ phaseName NOTIFY changed FINAL)
    Q_PROPERTY(QString profileId READ profileId NOTIFY changed FINAL)
    Q_PROPERTY(QString profileName READ profileName NOTIFY changed FINAL)
    Q_PROPERTY(QString tunnelAddress READ tunnelAddress NOTIFY changed FINAL)
    Q_PROPERTY(QDateTime connectedSince READ connectedSince NOTIFY changed FINAL)
    Q_PROPERTY(QString reason READ reason NOTIFY changed FINAL)
    Q_PROPERTY(QString summary READ summary NOTIFY changed FINAL)

public:
    // How often the status report is asked for while the tunnel is up.
    static constexpr int pollIntervalMs = 2000;

    explicit ConnectionStatus(AppState &state, QObject *parent = nullptr);

    ConnectionPhase phase() const { return m_phase; }
    QString phaseName() const { return connectionPhaseName(m_phase); }
    QString profileId() const { return m_profile ? m_profile->id : QString(); }
    QString profileName() const { return m_profile ? m_profile->name : QString(); }
    QString tunnelAddress() const { return m_address; }
    QDateTime connectedSince() const { return m_since; }
    QString reason() const;
    QString summary() const { return m_summary; }

    // The phase and line of any listed profile: this connection's for its profile, else what
    // the AppState alone tells (no report).
    ConnectionPhase phaseOf(const Profile &p) const;
    QString summaryOf(const Profile &p) const;
    // Without a ConnectionStatus (screens shown on their own): the AppState's facts alone.
    static ConnectionFacts factsOf(const AppState &state, const Profile &p);

    // Ends the running connection as the row's switch does; allowed while locked.
    Q_INVOKABLE void disconnect();

Q_SIGNALS:
    void changed();
    void tunnelCameUp(const QString &profileName, const QString &address);
    void tunnelDropped(const QString &profileName, const QString &reason);
    // A connect that ended with a failure before its tunnel came up.
    void connectFailed(const QString &profileName, const QString &reason);
    void reconnected(const QString &profileName);

private:
    void update();
    void poll();
    void takeReport(const QString &text);

    AppState &m_state;
    ProfilePtr m_profile;
    ConnectionPhase m_phase = ConnectionPhase::Off;
    QString m_engineState;
    QString m_noticedState; // the engine state its last notice gave
    QString m_address;
    QDateTime m_since;
    QString m_summary;
    QString m_name; // the profile's name when changed() was last emitted
    bool m_announceUp = false; // tunnelCameUp waits for the first report (the address)
    bool m_wasUp = false;      // the tunnel came up since the connect began: a failure is a drop
    QTimer m_poll;
};

} // namespace tessaway

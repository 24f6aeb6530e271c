#pragma once

#include "app/appstate.h"
#include "app/connectionstate.h"
#include "profiles/profile.h"
#include "profiles/traffic.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tessaway {

// What a profile's detail screen holds and does: the listed profile it edits in place, the
// values its rows show, the edits of its text rows, switches and certificate import, the
// one-second status poll that feeds the traffic history while the profile is marked
// connected, and the writes of the list: after every confirmed edit (an OK, a switch, an
// imported or removed certificate) and when the screen's route is popped.
//
// Row keys: "name", "gateway", "serverCert", "caCert", "username", "password", "userCert",
// "group", "token" (text rows), "protocol" (chosen from a list) and "otp", "dtls",
// "insecureSkipVerify", "ciscoCompat" (switches).
// Members of "local" are written only when the profile has a local endpoint, members of the
// first remote only when it has one; "name" always.
//
// Secrets: the password and the token secret are never handed to an editable field
// (accessibility clients can read a field's text, masked or not): their edit starts empty, with
// a hint when one is stored, and an edit that ends empty keeps the stored one. The token's row
// shows "Set" for a stored secret, never the secret.
//
// A closing message that names the value at fault (the client or CA certificate, the server
// certificate, the user name and password, the token) goes when the user changes that value:
// imports, replaces or removes the certificate, edits the row, flips "Insecure Skip Verify".
// Others stay until the next connect.
//
// Nothing is edited while the AppState is locked.
class ProfileDetailState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessaway::AppState *appState READ appState WRITE setAppState NOTIFY appStateChanged FINAL)
    // The route's argument (the profile's id) and the route's key.
    Q_PROPERTY(QVariant profileId READ profileId WRITE setProfileId NOTIFY profileIdChanged FINAL)
    Q_PROPERTY(quint64 routeKey READ routeKey WRITE setRouteKey NOTIFY routeKeyChanged FINAL)

    // Whether the id names a listed profile (false: the screen shows "Profile not found").
    Q_PROPERTY(bool found READ found NOTIFY changed FINAL)
    Q_PROPERTY(bool connected READ connected NOTIFY changed FINAL)
    Q_PROPERTY(QString name READ name NOTIFY changed FINAL)
    Q_PROPERTY(QString typeName READ typeName NOTIFY changed FINAL)
    Q_PROPERTY(QString logoPath READ logoPath NOTIFY changed FINAL)
    // Row key -> what the row shows: a text (the password masked), null for no value line,
    // or a bool for switches.
    Q_PROPERTY(QVariantMap values READ values NOTIFY changed FINAL)
    // The gateway protocols this machine speaks, as {name, prettyName, chosen}, AnyConnect first.
    Q_PROPERTY(QVariantList protocols READ protocols NOTIFY changed FINAL)
    Q_PROPERTY(bool polling READ polling NOTIFY pollingChanged FINAL)
    // The connection's line under the header (as on the profile's row: "Connecting…",
    // "Connected · 10.77.0.50 · 12 min", the last failure), its phase by name, and whether the
    // "Disconnect" action applies (a connection is wanted or still being ended).
    Q_PROPERTY(tessaway::ConnectionStatus *connectionStatus READ connectionStatus WRITE setConnectionStatus
                   NOTIFY connectionChanged FINAL)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY connectionChanged FINAL)
    Q_PROPERTY(QString phase READ phaseName NOTIFY connectionChanged FINAL)
    Q_PROPERTY(bool canDisconnect READ canDisconnect NOTIFY connectionChanged FINAL)

    // The traffic history and its texts.
    Q_PROPERTY(QString sentTotal READ sentTotal NOTIFY historyChanged FINAL)
    Q_PROPERTY(QString receivedTotal READ receivedTotal NOTIFY historyChanged FINAL)
    // For screen readers: the latest per-second figures and the totals.
    Q_PROPERTY(QString trafficSummary READ trafficSummary NOTIFY historyChanged FINAL)
    Q_PROPERTY(int sampleCount READ sampleCount NOTIFY historyChanged FINAL)

public:
    // Certificate files are small; anything larger is refused.
    static constexpr qint64 largestCertificateBytes = 1024 * 1024;
    static constexpr int valueLabelCount = 5;

    explicit ProfileDetailState(QObject *parent = nullptr);
    ~ProfileDetailState() override;

    AppState *appState() const { return m_appState; }
    void setAppState(AppState *state);
    QVariant profileId() const { return m_profileId; }
    void setProfileId(const QVariant &id);
    quint64 routeKey() const { return m_routeKey; }
    void setRouteKey(quint64 key);

    bool found() const { return m_profile != nullptr; }
    bool connected() const { return m_profile && m_profile->connected; }
    QString name() const { return m_profile ? m_profile->name : QString(); }
    QString typeName() const;
    QString logoPath() const;
    QVariantMap values() const;
    QVariantList protocols() const;
    bool polling() const { return m_poll.isActive(); }
    ConnectionStatus *connectionStatus() const { return m_connectionStatus; }
    void setConnectionStatus(ConnectionStatus *status);
    QString statusLine() const;
    QString phaseName() const;
    bool canDisconnect() const;
    // "Disconnect": ends the profile's connection as its switch does; allowed while locked.
    Q_INVOKABLE void disconnect();
    const ProfilePtr &profile() const { return m_profile; }
    SampleHistory &history() { return *m_history; }

    QString sentTotal() const;
    QString receivedTotal() const;
    QString trafficSummary() const;
    int sampleCount() const { return int(m_history->samples().size()); }

    // The text an edit of `key` starts with ("" when none, and always for the password).
    Q_INVOKABLE QString editText(const QString &key) const;
    // The hint of a text row ("" when none). The password's, when one is stored, says that
    // leaving the field empty keeps it.
    Q_INVOKABLE QString hint(const QString &key) const;
    static inline const QString keepPasswordHint = QStringLiteral("Empty keeps the saved password");
    static inline const QString keepTokenHint = QStringLiteral("Empty keeps the saved token");
    static inline const QString tokenHint = QStringLiteral("Base32 secret or otpauth:// address");
    // What is wrong with `text` as the value of `key`, in a few words that never quote it; ""
    // when nothing is. Only the Token row is checked as it is typed (a secret the engine could
    // not compute codes from); every other row takes any text.
    Q_INVOKABLE QString valueProblem(const QString &key, const QString &text) const;
    // An edit dialog closed: `text` is its result, or null/undefined when it closed without
    // one. A result is trimmed and stored (an empty text too, except for the password, which
    // an empty result keeps) where its endpoint exists, and the list is written (a result with a
    // valueProblem is not stored); in every case
    // the AppState is told the profile was updated. Nothing while locked.
    Q_INVOKABLE void finishEdit(const QString &key, const QVariant &text);
    // The protocol chosen from `protocols` by name ("anyconnect" stores none, so the profile
    // reads as before); the list is written. Nothing while locked, nor for an unknown name.
    Q_INVOKABLE void setProtocol(const QString &name);
    // "Remove token": clears the token secret and writes the list. Returns whether it ran.
    Q_INVOKABLE bool removeToken();
    // A switch flipped by the user; the list is written. Nothing while locked.
    Q_INVOKABLE void setFlag(const QString &key, bool on);
    // The certificate file dialog closed: `file` is the chosen file, empty when cancelled.
    // Cancel changes nothing. A chosen file's name becomes the local secretKey and its Base64
    // content the local cert, and the list is written; a file that cannot be read, or is too
    // large, changes nothing and emits message(). Returns whether the profile changed (never
    // while locked).
    Q_INVOKABLE bool importCertificate(const QUrl &file);
    // "Remove certificate": clears the local cert and its file name and writes the list.
    // Returns whether it ran (not while locked).
    Q_INVOKABLE bool removeCertificate();

    // What the chart shows of the history (read by the chart's TrafficChartFeed, which alone
    // touches Qt Charts): the smoothed received and sent amounts over time as "received" and
    // "sent" (QPolygonF, for the area outlines and the lines alike), the time axis' range
    // "timeMin".."timeMax" (ms since the epoch) over the history, the value axis' top
    // "valueMax": the largest amount of either series (a small range when all are 0), and its
    // labels "valueLabels": valueLabelCount {value, label} from 0 to valueMax at even steps,
    // each label the value in the byte format of the totals.
    Q_INVOKABLE QVariantMap chartFrame() const;
    // The sample nearest to time `msecsSinceEpoch`, as {time, bytesSent, bytesReceived} texts
    // and the larger amount as "value".
    Q_INVOKABLE QVariantMap sampleNear(double msecsSinceEpoch) const;

Q_SIGNALS:
    void appStateChanged();
    void profileIdChanged();
    void routeKeyChanged();
    void changed();
    void pollingChanged();
    void connectionChanged();
    void historyChanged();
    // A short text for the message bar (a refused certificate file).
    void message(const QString &text);

private:
    // One build of the screen (see the class comment); runs after every notification.
    void build();
    void store();
    // The user changed what row `key` holds: a closing message that spoke of it goes.
    void dropFailureOf(const QString &key);
    void subscribe();
    void poll();
    EndpointConfig *endpointFor(const QString &key) const;
    bool editable() const;

    QPointer<AppState> m_appState;
    QPointer<ConnectionStatus> m_connectionStatus;
    QMetaObject::Connection m_statusConnection;
    QVariant m_profileId;
    quint64 m_routeKey = 0;
    ProfilePtr m_profile;
    SampleHistory *m_history;
    QTimer m_poll;
    QMetaObject::Connection m_rebuildHook;
    QMetaObject::Connection m_tunnelHook;
    QPointer<RouteObserver> m_subscribedTo;
};

} // namespace tessaway

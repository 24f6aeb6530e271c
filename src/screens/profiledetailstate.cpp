/*
 * Backs the detail screen of one profile: build() finds it by id in the AppState's list, and the
 * other methods read or edit that shared object. Edits pass editable(), write to the local or
 * first remote EndpointConfig according to their key, drop a last error they have made stale, and
 * end in store(). While the profile is connected, a one-second timer requests its status and feeds
 * the answers to the sample history, from which the traffic texts and the chart are computed.
 */
#include "profiledetailstate.h"

#include "app/navigator.h"
#include "engine/gatewayprotocols.h"
#include "profiles/certificatefile.h"
#include "profiles/tokensecret.h"
#include "profiles/whenfinished.h"

#include <QFile>
#include <QFileInfo>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace tessaway {

namespace {

// Text keys kept in the profile's local config. endpointFor() picks the config by these lists and
// textMember() the field, so a new key has to be added to both.
const QStringList localTextKeys{QStringLiteral("caCert"), QStringLiteral("username"), QStringLiteral("password"),
                                QStringLiteral("userCert"), QStringLiteral("group"), QStringLiteral("token")};
// Secrets: never handed back to a field; an empty edit keeps them.
bool isSecretKey(const QString &key)
{
    return key == QLatin1String("password") || key == QLatin1String("token");
}
const QStringList remoteTextKeys{QStringLiteral("gateway"), QStringLiteral("serverCert")};

// Gives the field itself, for reading and writing, or null for an unknown key. The key alone does
// not pick the config: `cert` holds the server fingerprint in a remote, but the imported
// certificate's contents in the local config.
OptText *textMember(EndpointConfig &e, const QString &key)
{
    if (key == QLatin1String("gateway"))
        return &e.host;
    if (key == QLatin1String("serverCert"))
        return &e.cert;
    if (key == QLatin1String("caCert"))
        return &e.caCert;
    if (key == QLatin1String("username"))
        return &e.username;
    if (key == QLatin1String("password"))
        return &e.password;
    // The row shows the certificate's file name, which importCertificate() keeps in secretKey.
    if (key == QLatin1String("userCert"))
        return &e.secretKey;
    if (key == QLatin1String("group"))
        return &e.group;
    if (key == QLatin1String("token"))
        return &e.tokenSecret;
    return nullptr;
}

// Whether a connect's closing message `failure` speaks of what the row `key` holds, so that
// once the user has changed that value the message no longer tells the truth. The engine
// names the value at fault at the start of its message.
bool failureConcerns(const QString &failure, const QString &key)
{
    // Matches the message's opening words literally, so these texts must stay in step with the
    // messages that end up in lastErr; a message worded otherwise simply stays until something
    // else clears it.
    const auto startsWith = [&failure](const char *text) { return failure.startsWith(QLatin1String(text)); };
    if (key == QLatin1String("userCert"))
        return startsWith("The client certificate ");
    if (key == QLatin1String("caCert"))
        return startsWith("The CA certificate ");
    if (key == QLatin1String("serverCert") || key == QLatin1String("insecureSkipVerify"))
        return startsWith("The server certificate of ");
    if (key == QLatin1String("username") || key == QLatin1String("password"))
        return startsWith("The gateway rejected the user name or password.");
    if (key == QLatin1String("token"))
        return startsWith("The gateway rejected the one-time password computed from the profile's token");
    return false;
}

// Two levels of absence: a null pointer means the key is no flag, an empty optional that the flag
// was not set and the caller's default applies.
std::optional<bool> *flagMember(EndpointConfig &e, const QString &key)
{
    if (key == QLatin1String("otp"))
        return &e.otp;
    if (key == QLatin1String("dtls"))
        return &e.dtls;
    if (key == QLatin1String("insecureSkipVerify"))
        return &e.insecureSkipVerify;
    if (key == QLatin1String("ciscoCompat"))
        return &e.ciscoCompat;
    return nullptr;
}

} // namespace

ProfileDetailState::ProfileDetailState(QObject *parent)
    : QObject(parent)
    , m_history(new SampleHistory(this))
{
    m_poll.setInterval(1000);
    connect(&m_poll, &QTimer::timeout, this, &ProfileDetailState::poll);
    connect(m_history, &SampleHistory::changed, this, &ProfileDetailState::historyChanged);
}

// The route subscription's callback captures this object, so it has to be withdrawn before the
// object is gone.
ProfileDetailState::~ProfileDetailState()
{
    m_poll.stop();
    if (m_subscribedTo)
        m_subscribedTo->unsubscribe(this);
}

void ProfileDetailState::setAppState(AppState *state)
{
    if (m_appState == state)
        return;
    // The old state's hooks and route subscription go before the pointer changes, so that the
    // previous state no longer drives this screen.
    QObject::disconnect(m_rebuildHook);
    QObject::disconnect(m_tunnelHook);
    if (m_subscribedTo)
        m_subscribedTo->unsubscribe(this);
    m_appState = state;
    if (state) {
        m_rebuildHook = state->onRebuild(this, [this] { build(); });
        // The tunnel coming up changes the line without a rebuild of the list.
        m_tunnelHook = connect(state, &AppState::connectionStateChanged, this, &ProfileDetailState::connectionChanged);
    }
    subscribe();
    Q_EMIT appStateChanged();
}

void ProfileDetailState::setConnectionStatus(ConnectionStatus *status)
{
    if (m_connectionStatus == status)
        return;
    QObject::disconnect(m_statusConnection);
    m_connectionStatus = status;
    if (status)
        m_statusConnection = connect(status, &ConnectionStatus::changed, this, &ProfileDetailState::connectionChanged);
    Q_EMIT connectionChanged();
}

QString ProfileDetailState::phaseName() const
{
    if (!m_profile || !m_appState)
        return connectionPhaseName(ConnectionPhase::Off);
    // Prefers the shared ConnectionStatus; without one the phase is worked out afresh from the
    // state and the profile, as in statusLine().
    if (m_connectionStatus)
        return connectionPhaseName(m_connectionStatus->phaseOf(*m_profile));
    return connectionPhaseName(connectionPhase(ConnectionStatus::factsOf(*m_appState, *m_profile)));
}

QString ProfileDetailState::statusLine() const
{
    if (!m_profile || !m_appState)
        return {};
    if (m_connectionStatus)
        return m_connectionStatus->summaryOf(*m_profile);
    const ConnectionPhase phase = connectionPhase(ConnectionStatus::factsOf(*m_appState, *m_profile));
    // Without a ConnectionStatus only the last error is known, so the other details are left
    // empty.
    return connectionSummary(phase, ConnectionDetails{{}, {}, m_profile->lastErr.value_or(QString())},
                             QDateTime::currentDateTimeUtc());
}

bool ProfileDetailState::canDisconnect() const
{
    // A pending connect counts too, so that an attempt can be stopped before the tunnel is up.
    return m_profile && m_appState && (m_profile->connected || m_appState->connectionPending(*m_profile));
}

// Hides QObject::disconnect within this class, which is why signal connections are dropped with
// the qualified name.
void ProfileDetailState::disconnect()
{
    if (canDisconnect())
        (void)m_appState->disconnectProfile(m_profile);
}

void ProfileDetailState::setProfileId(const QVariant &id)
{
    if (m_profileId == id)
        return;
    m_profileId = id;
    Q_EMIT profileIdChanged();
    build();
}

void ProfileDetailState::setRouteKey(quint64 key)
{
    if (m_routeKey == key)
        return;
    // The subscription is bound to the old key, so it is withdrawn before subscribe() makes one
    // for the new key.
    if (m_subscribedTo)
        m_subscribedTo->unsubscribe(this);
    m_routeKey = key;
    Q_EMIT routeKeyChanged();
    subscribe();
}

void ProfileDetailState::subscribe()
{
    // The state and the route key may be set in either order: the first setter returns here and
    // the second one subscribes. Key 0 means no route.
    if (!m_appState || m_routeKey == 0)
        return;
    RouteObserver &observer = m_appState->routeObserver();
    m_subscribedTo = &observer;
    // Leaving the screen writes the list, edited or not.
    observer.subscribe(this, m_routeKey, [this] {
        // Runs later, when the screen is left, so it uses the state set by then.
        if (m_appState)
            m_appState->saveProfiles();
    });
}

// Looks the profile up again instead of keeping the old pointer, so that edits reach the object
// now in the list. An id that is not a string, a state still loading or a removed profile gives no
// profile: the getters then fall back to defaults and polling stops.
void ProfileDetailState::build()
{
    ProfilePtr profile;
    if (m_appState && m_appState->isLoaded() && m_profileId.typeId() == QMetaType::QString) {
        const QString id = m_profileId.toString();
        for (const ProfilePtr &p : m_appState->profiles()) {
            if (p->id == id) {
                profile = p;
                break;
            }
        }
    }
    m_profile = profile;

    const bool wasPolling = m_poll.isActive();
    if (m_profile && m_profile->connected) {
        // start() on a running QTimer begins its interval again: with rebuilds every 500 ms, the
        // 1000 ms tick would not come at all.
        if (!m_poll.isActive())
            m_poll.start();
    } else {
        m_poll.stop();
    }
    // Compared with the state before, so pollingChanged is sent only when polling really starts or
    // stops.
    if (wasPolling != m_poll.isActive())
        Q_EMIT pollingChanged();
    Q_EMIT changed();
    Q_EMIT connectionChanged();
}

void ProfileDetailState::poll()
{
    if (!m_appState || !m_profile)
        return;
    auto status = std::make_shared<QFuture<QString>>(m_appState->profileStatus(m_profile));
    // Answers are taken in the order they arrive; a slow one holds up no tick.
    whenFinished(this, *status, [this, status](const std::exception_ptr &failure) {
        // A failed request adds no sample and shows no message; the next tick asks again.
        if (!failure)
            m_history->addStatusReport(status->result());
    });
}

QString ProfileDetailState::typeName() const
{
    return profileTypeName(m_profile ? m_profile->type : ProfileType::openconnect);
}

QString ProfileDetailState::logoPath() const
{
    return profileTypeLogo(m_profile ? m_profile->type : ProfileType::openconnect);
}

// Routes a key to the config that holds it. Null for an unknown key, without a profile, or when
// the profile lacks that config, so callers must check the result.
EndpointConfig *ProfileDetailState::endpointFor(const QString &key) const
{
    if (!m_profile)
        return nullptr;
    if (localTextKeys.contains(key) || key == QLatin1String("dtls") || key == QLatin1String("insecureSkipVerify")
        || key == QLatin1String("ciscoCompat"))
        return m_profile->local.get();
    if (remoteTextKeys.contains(key) || key == QLatin1String("otp"))
        return m_profile->firstRemote();
    return nullptr;
}

QVariantMap ProfileDetailState::values() const
{
    QVariantMap values;
    if (!m_profile)
        return values;
    values.insert(QStringLiteral("name"), m_profile->name);
    for (const QString &key : remoteTextKeys + localTextKeys) {
        EndpointConfig *e = endpointFor(key);
        const OptText *member = e ? textMember(*e, key) : nullptr;
        // An unset field becomes an invalid QVariant, which the view can tell from a field stored
        // as empty text; the token alone is reported as unset in both cases.
        if (!member || !*member) {
            values.insert(key, QVariant());
            continue;
        }
        // The password shows one mask character per character, never itself; the token
        // secret only that there is one.
        if (key == QLatin1String("token"))
            values.insert(key, member->value().isEmpty() ? QVariant() : QVariant(QStringLiteral("Set")));
        else
            values.insert(key, key == QLatin1String("password") ? QString(member->value().size(), QChar(0x2022))
                                                                 : member->value());
    }
    values.insert(QStringLiteral("protocol"), gatewayProtocolPrettyName(m_profile->protocol));
    const auto flag = [&](const QString &key, bool whenNone) {
        EndpointConfig *e = endpointFor(key);
        const std::optional<bool> *member = e ? flagMember(*e, key) : nullptr;
        // has_value() decides, not the flag itself: a stored false for dtls stays false, and only
        // an unset one shows the default true.
        values.insert(key, member && member->has_value() ? member->value() : whenNone);
    };
    flag(QStringLiteral("otp"), false);
    flag(QStringLiteral("dtls"), true);
    flag(QStringLiteral("insecureSkipVerify"), false);
    flag(QStringLiteral("ciscoCompat"), true);
    return values;
}

// The gate for every edit here. It also guarantees a profile and a state, which store() and
// dropFailureOf() use unchecked.
bool ProfileDetailState::editable() const
{
    return m_profile && m_appState && !m_appState->locked();
}

// The text an edit field starts with. Unlike values(), it gives no mask for a secret but nothing
// at all, so a mask cannot be saved back as the password.
QString ProfileDetailState::editText(const QString &key) const
{
    if (!m_profile || isSecretKey(key))
        return {};
    if (key == QLatin1String("name"))
        return m_profile->name;
    EndpointConfig *e = endpointFor(key);
    const OptText *member = e ? textMember(*e, key) : nullptr;
    return member && *member ? member->value() : QString();
}

QString ProfileDetailState::hint(const QString &key) const
{
    if (key == QLatin1String("password")) {
        EndpointConfig *e = endpointFor(key);
        // The hint tells whether a password is stored, since the field itself opens empty either
        // way.
        return e && e->password && !e->password->isEmpty() ? keepPasswordHint : QString();
    }
    if (key == QLatin1String("token")) {
        EndpointConfig *e = endpointFor(key);
        return e && e->tokenSecret && !e->tokenSecret->isEmpty() ? keepTokenHint : tokenHint;
    }
    if (key == QLatin1String("gateway"))
        return QStringLiteral("IP/Domain w/ :PORT");
    if (key == QLatin1String("serverCert"))
        return QStringLiteral("Server Cert Fingerprint SHA1");
    if (key == QLatin1String("caCert"))
        return QStringLiteral("CA Cert in PEM format");
    return {};
}

QString ProfileDetailState::valueProblem(const QString &key, const QString &text) const
{
    return key == QLatin1String("token") ? tokenSecretProblem(text) : QString();
}

void ProfileDetailState::finishEdit(const QString &key, const QVariant &text)
{
    // Checked again on confirming, because the lock may have closed while the dialog was open.
    if (!editable())
        return;
    if (text.isValid() && !text.isNull()) {
        // Trimming comes before the checks, so a password of spaces only counts as left empty and
        // the stored one stays.
        const QString value = text.toString().trimmed();
        if (!valueProblem(key, value).isEmpty()) {
            // The dialog's OK is off for it; nothing else stores it either.
        } else if (isSecretKey(key) && value.isEmpty()) {
            // Left empty: the stored secret stays.
        } else if (key == QLatin1String("name")) {
            m_profile->name = value;
        } else if (EndpointConfig *e = endpointFor(key)) {
            // For fields that are not secret, an empty text is stored as an empty value; the field
            // does not go back to unset.
            if (OptText *member = textMember(*e, key))
                *member = value;
        }
        // A secret left empty has not changed, so a message about it still holds.
        if (!(isSecretKey(key) && value.isEmpty()))
            dropFailureOf(key);
        store();
        return;
    }
    // Reached with a null or invalid value: nothing is changed or saved, the state is only told to
    // update the profile.
    m_appState->updateProfile(m_profile);
}

QVariantList ProfileDetailState::protocols() const
{
    QVariantList list;
    // An unset and an empty protocol both mean anyconnect, so that entry is marked as chosen for
    // either.
    const QString chosen = m_profile && m_profile->protocol && !m_profile->protocol->isEmpty()
                               ? *m_profile->protocol
                               : QStringLiteral("anyconnect");
    for (const auto &p : gatewayProtocols())
        list.append(QVariantMap{{QStringLiteral("name"), p.name},
                                {QStringLiteral("prettyName"), p.prettyName},
                                {QStringLiteral("chosen"), p.name == chosen}});
    return list;
}

void ProfileDetailState::setProtocol(const QString &name)
{
    if (!editable())
        return;
    const auto &known = gatewayProtocols();
    // Names missing from the protocol table are ignored, so an unknown one cannot get into the
    // profile from here.
    if (std::none_of(known.begin(), known.end(), [&](const GatewayProtocol &p) { return p.name == name; }))
        return;
    // The default is stored as unset, matching how protocols() reads it.
    if (name == QLatin1String("anyconnect"))
        m_profile->protocol.reset();
    else
        m_profile->protocol = name;
    store();
}

// The way to delete the token, since finishEdit() takes an empty text as "keep it". True means the
// edit was allowed, even if no token was stored.
bool ProfileDetailState::removeToken()
{
    if (!editable())
        return false;
    if (EndpointConfig *local = m_profile->local.get())
        local->tokenSecret.reset();
    dropFailureOf(QStringLiteral("token"));
    store();
    return true;
}

void ProfileDetailState::setFlag(const QString &key, bool on)
{
    if (!editable())
        return;
    if (EndpointConfig *e = endpointFor(key)) {
        // Stores an explicit value even when it equals the default; nothing here makes a flag
        // unset again.
        if (std::optional<bool> *member = flagMember(*e, key))
            *member = on;
    }
    dropFailureOf(key);
    store();
}

void ProfileDetailState::dropFailureOf(const QString &key)
{
    // Only the closing message of a connection that is over: a running one has none of its own.
    if (!m_profile->connected && m_profile->lastErr && failureConcerns(*m_profile->lastErr, key))
        m_profile->lastErr.reset();
}

void ProfileDetailState::store()
{
    // Written at once, not only when the screen is left: an exit, a kill or a logout right
    // after a confirmed edit keeps it. Writes queued close together are coalesced by the store.
    m_appState->updateProfile(m_profile);
    // Comes after the update, so the list is saved with the edit already announced to the state.
    m_appState->saveProfiles();
}

bool ProfileDetailState::removeCertificate()
{
    if (!editable())
        return false;
    // Contents and file name go together: with the name left behind, the row would still show a
    // certificate.
    if (EndpointConfig *local = m_profile->local.get()) {
        local->cert.reset();
        local->secretKey.reset();
    }
    dropFailureOf(QStringLiteral("userCert"));
    store();
    return true;
}

// Every check comes before the first write to the profile, so a refused file leaves the
// certificate imported earlier as it was. Each refusal of a chosen file is explained through
// message(); a locked or missing profile and a cancelled choice return false silently.
bool ProfileDetailState::importCertificate(const QUrl &file)
{
    if (!editable())
        return false;
    // Cancelled: the certificate already imported stays (removing it is removeCertificate()).
    if (file.isEmpty())
        return false;
    EndpointConfig *local = m_profile->local.get();
    // toLocalFile() gives an empty path for other schemes, so such a URL is handed to QFile as its
    // full text.
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    QFile certificate(path);
    // Asked before opening, so an oversized file is not read at all. A missing file has size 0,
    // passes here and is reported by the failing open() below.
    if (certificate.size() > largestCertificateBytes) {
        Q_EMIT message(QStringLiteral("%1 is too large for a certificate.").arg(QFileInfo(path).fileName()));
        return false;
    }
    if (!certificate.open(QIODevice::ReadOnly)) {
        Q_EMIT message(QStringLiteral("%1 could not be read: %2").arg(QFileInfo(path).fileName(), certificate.errorString()));
        return false;
    }
    // Read one byte past the limit: a file that grew since its size was asked is refused too.
    const QByteArray bytes = certificate.read(largestCertificateBytes + 1);
    // A read that breaks off returns the bytes it got, which would look like a smaller file; only
    // error() tells the difference.
    if (certificate.error() != QFileDevice::NoError) {
        Q_EMIT message(QStringLiteral("%1 could not be read: %2").arg(QFileInfo(path).fileName(), certificate.errorString()));
        return false;
    }
    if (bytes.size() > largestCertificateBytes) {
        Q_EMIT message(QStringLiteral("%1 is too large for a certificate.").arg(QFileInfo(path).fileName()));
        return false;
    }
    // The engine takes a client certificate only as a PKCS#12 file: anything else is refused now,
    // not when the profile connects.
    if (!isPkcs12File(bytes)) {
        Q_EMIT message(QStringLiteral("%1 is not a PKCS#12 file.").arg(QFileInfo(path).fileName()));
        return false;
    }
    if (local) {
        // The profile keeps text only: the bare file name for the row, and the binary contents as
        // base64, which is pure ASCII and so survives fromLatin1() unchanged.
        local->secretKey = QFileInfo(path).fileName();
        local->cert = QString::fromLatin1(bytes.toBase64());
    }
    dropFailureOf(QStringLiteral("userCert"));
    store();
    return true;
}

QString ProfileDetailState::sentTotal() const
{
    return formatBytes(m_history->latest().bytesSentTotal);
}

QString ProfileDetailState::receivedTotal() const
{
    return formatBytes(m_history->latest().bytesReceivedTotal);
}

QString ProfileDetailState::trafficSummary() const
{
    // One sample supplies all four amounts, so the last second and the totals belong together.
    const TrafficSample &s = m_history->latest();
    return QStringLiteral("Last second: %1 sent, %2 received. Total: %3 sent, %4 received.")
        .arg(formatBytes(s.bytesSent), formatBytes(s.bytesReceived), formatBytes(s.bytesSentTotal),
             formatBytes(s.bytesReceivedTotal));
}

// Computes curves, axis ranges and labels from the same samples in one map, so the view can apply
// them as one consistent frame.
QVariantMap ProfileDetailState::chartFrame() const
{
    // Must hold at least one sample: front() and back() are used below without a check.
    const auto &samples = m_history->samples();
    std::vector<QPointF> received;
    std::vector<QPointF> sent;
    received.reserve(samples.size());
    sent.reserve(samples.size());
    for (const TrafficSample &s : samples) {
        // Milliseconds since the epoch are the x values, the same unit as timeMin and timeMax; a
        // double holds them exactly.
        const double t = double(s.time.toMSecsSinceEpoch());
        received.emplace_back(t, double(s.bytesReceived));
        sent.emplace_back(t, double(s.bytesSent));
    }
    // Neighbouring samples lie about three pixels apart on a window-wide chart: three segments
    // between them give one point per pixel. Every point costs Qt Charts a stroke outline at
    // each change, so more would only cost time.
    const std::vector<QPointF> smoothReceived = smoothOutline(received, 3);
    const std::vector<QPointF> smoothSent = smoothOutline(sent, 3);

    const QDateTime first = samples.front().time;
    const QDateTime last = samples.back().time;
    // A single sample would give a range of no width, so the axis then starts one second before
    // it.
    const QDateTime min = first < last ? first : last.addSecs(-1);
    // The range covers both series. Every amount 0: a small range keeps the axis labels
    // readable.
    qint64 largest = 0;
    for (const TrafficSample &s : samples)
        largest = std::max({largest, s.bytesReceived, s.bytesSent});
    // One top serves both curves, which keeps sent and received comparable by height.
    const double top = largest > 0 ? double(largest) : 1024.0;
    // The value axis' labels, in the byte format of the totals, at its five tick marks.
    QVariantList labels;
    for (int i = 0; i < valueLabelCount; ++i) {
        // With five labels and a top of 1024 the values are 0, 256, 512, 768 and 1024. The product
        // is formed first, in double, so no integer division cuts the steps.
        const double value = top * i / (valueLabelCount - 1);
        labels.append(QVariantMap{{QStringLiteral("value"), value},
                                  {QStringLiteral("label"), formatBytes(qint64(std::llround(value)))}});
    }
    return {
        {QStringLiteral("received"), QVariant::fromValue(QPolygonF(QList<QPointF>(smoothReceived.begin(), smoothReceived.end())))},
        {QStringLiteral("sent"), QVariant::fromValue(QPolygonF(QList<QPointF>(smoothSent.begin(), smoothSent.end())))},
        {QStringLiteral("timeMin"), min.toMSecsSinceEpoch()},
        {QStringLiteral("timeMax"), last.toMSecsSinceEpoch()},
        {QStringLiteral("valueMax"), top},
        {QStringLiteral("valueLabels"), labels},
    };
}

// Finds the sample for a position on the chart's time axis, given in the milliseconds chartFrame()
// uses. It searches all samples, so positions outside their range give the closest end.
QVariantMap ProfileDetailState::sampleNear(double msecsSinceEpoch) const
{
    const auto &samples = m_history->samples();
    // Starting from the first sample needs a history that is not empty.
    const TrafficSample *nearest = &samples.front();
    double best = std::abs(double(nearest->time.toMSecsSinceEpoch()) - msecsSinceEpoch);
    for (const TrafficSample &s : samples) {
        const double distance = std::abs(double(s.time.toMSecsSinceEpoch()) - msecsSinceEpoch);
        // Strictly less, so a tie keeps the earlier entry: with samples at 1000 and 2000, position
        // 1500 gives the one at 1000.
        if (distance < best) {
            best = distance;
            nearest = &s;
        }
    }
    // The amounts are formatted for display, while `value` stays a number: the higher of the two,
    // on the scale of the value axis.
    return {
        {QStringLiteral("time"), nearest->time.toString(QStringLiteral("HH:mm:ss"))},
        {QStringLiteral("bytesSent"), formatBytes(nearest->bytesSent)},
        {QStringLiteral("bytesReceived"), formatBytes(nearest->bytesReceived)},
        {QStringLiteral("value"), double(std::max(nearest->bytesSent, nearest->bytesReceived))},
    };
}

} // namespace tessaway

/*
 * Derives one connection's phase, its one-line text and its notifications from what the AppState
 * and the engine's reports say. Each AppState change runs update(), which picks the profile,
 * gathers its facts, works out phase and summary and then emits the signals. While the phase is
 * Connected or Reconnecting a timer runs poll(), whose answer goes to takeReport(); that stores
 * address, start and engine state and calls update() again. update() is thus the one place that
 * changes the phase.
 */
#include "app/connectionstate.h"

#include "app/appstate.h"
#include "profiles/whenfinished.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tessaway {

QString connectionPhaseName(ConnectionPhase phase)
{
    switch (phase) {
    case ConnectionPhase::Off: return QStringLiteral("off");
    case ConnectionPhase::Connecting: return QStringLiteral("connecting");
    case ConnectionPhase::Connected: return QStringLiteral("connected");
    case ConnectionPhase::Reconnecting: return QStringLiteral("reconnecting");
    case ConnectionPhase::Ending: return QStringLiteral("ending");
    case ConnectionPhase::Failed: return QStringLiteral("failed");
    }
    return {};
}

ConnectionPhase connectionPhase(const ConnectionFacts &facts)
{
    if (facts.switchedOn) {
        // Pending outweighs a tunnel that is still up: switched on, up and pending without
        // retrying gives Connecting, not Connected.
        if (!facts.tunnelUp || facts.pending)
            return facts.retrying ? ConnectionPhase::Reconnecting : ConnectionPhase::Connecting;
        if (facts.engineState == QLatin1String("reconnecting"))
            return ConnectionPhase::Reconnecting;
        return ConnectionPhase::Connected;
    }
    if (facts.pending)
        return ConnectionPhase::Ending;
    // An error with an empty text counts as Off, so Failed has a reason to show.
    if (facts.lastErr && !facts.lastErr->isEmpty())
        return ConnectionPhase::Failed;
    return ConnectionPhase::Off;
}

namespace {

QString elapsedText(const QDateTime &since, const QDateTime &now)
{
    // Clamped at 0, so a start that lies after now (the clock was set back) reads "0 min". Whole
    // minutes round down: 119 seconds give "1 min".
    const qint64 minutes = std::max<qint64>(0, since.secsTo(now) / 60);
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

} // namespace

QString connectionSummary(ConnectionPhase phase, const ConnectionDetails &details, const QDateTime &now)
{
    switch (phase) {
    case ConnectionPhase::Off:
        return {};
    case ConnectionPhase::Connecting:
        return QStringLiteral("Connecting…");
    case ConnectionPhase::Connected: {
        QStringList parts{QStringLiteral("Connected")};
        if (!details.tunnelAddress.isEmpty())
            parts << details.tunnelAddress;
        if (details.connectedSince.isValid())
            parts << elapsedText(details.connectedSince, now);
        return parts.join(QStringLiteral(" · "));
    }
    case ConnectionPhase::Reconnecting:
        return QStringLiteral("Reconnecting…");
    case ConnectionPhase::Ending:
        return QStringLiteral("Disconnecting…");
    case ConnectionPhase::Failed:
        return details.reason;
    }
    return {};
}

ConnectionStatus::ConnectionStatus(AppState &state, QObject *parent)
    : QObject(parent)
    , m_state(state)
{
    m_poll.setInterval(pollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &ConnectionStatus::poll);
    connect(&state, &AppState::changed, this, &ConnectionStatus::update);
    connect(&state, &AppState::connectionStateChanged, this, &ConnectionStatus::update);
    // The signals tell only of later changes; this call takes in what the AppState holds already.
    update();
}

ConnectionFacts ConnectionStatus::factsOf(const AppState &state, const Profile &p)
{
    ConnectionFacts facts;
    facts.switchedOn = p.connected;
    facts.pending = state.connectionPending(p);
    facts.tunnelUp = state.tunnelUp(p);
    facts.retrying = state.retrying(p);
    facts.lastErr = p.lastErr;
    return facts;
}

QString ConnectionStatus::reason() const
{
    return m_phase == ConnectionPhase::Failed && m_profile ? m_profile->lastErr.value_or(QString()) : QString();
}

ConnectionPhase ConnectionStatus::phaseOf(const Profile &p) const
{
    // The same object is meant here, not an equal id. For other profiles factsOf() leaves
    // engineState empty, so they read Reconnecting only through retrying.
    if (m_profile.get() == &p)
        return m_phase;
    return connectionPhase(factsOf(m_state, p));
}

QString ConnectionStatus::summaryOf(const Profile &p) const
{
    if (m_profile.get() == &p)
        return m_summary;
    return connectionSummary(phaseOf(p), ConnectionDetails{{}, {}, p.lastErr.value_or(QString())},
                             QDateTime::currentDateTimeUtc());
}

void ConnectionStatus::disconnect()
{
    if (m_profile && (m_profile->connected || m_state.connectionPending(*m_profile)))
        (void)m_state.disconnectProfile(m_profile);
}

void ConnectionStatus::update()
{
    // The connection in question: the profile switched on, else the one whose connection is
    // still being ended, else the last one (while it is listed).
    ProfilePtr profile;
    // While the AppState is not loaded no profile is chosen, which resets everything below to Off.
    if (m_state.isLoaded()) {
        bool listed = false;
        for (const ProfilePtr &p : m_state.profiles()) {
            if (p->connected) {
                profile = p;
                break;
            }
            // Only the first pending profile is kept, and the loop goes on because a later one
            // that is switched on still takes precedence.
            if (!profile && m_state.connectionPending(*p))
                profile = p;
            listed = listed || p == m_profile;
        }
        if (!profile && listed)
            profile = m_profile;
    }
    // Address, start and engine state belong to one connection and must not show up under another
    // profile.
    if (profile != m_profile) {
        m_profile = profile;
        m_engineState.clear();
        m_address.clear();
        m_since = {};
        m_wasUp = false;
    }

    const ConnectionPhase before = m_phase;
    ConnectionFacts facts = m_profile ? factsOf(m_state, *m_profile) : ConnectionFacts{};
    if (!facts.tunnelUp) {
        m_engineState.clear();
        m_address.clear();
        m_since = {};
    }
    // The engine's own notices of its state are fresher than the last report asked for.
    const QString noticed = m_profile ? m_state.engineState(*m_profile) : QString();
    // Only a notice that differs from the last one is taken. Otherwise an old "reconnecting" would
    // overwrite the "connected" of a later report on every update.
    if (noticed != std::exchange(m_noticedState, noticed) && !noticed.isEmpty())
        m_engineState = noticed;
    facts.engineState = m_engineState;
    m_phase = connectionPhase(facts);

    const bool up = m_phase == ConnectionPhase::Connected || m_phase == ConnectionPhase::Reconnecting;
    const bool wasUp = before == ConnectionPhase::Connected || before == ConnectionPhase::Reconnecting;
    // Ending and Failed leave the flag alone, so Connected, Ending, Failed is still told as a drop
    // below.
    if (up)
        m_wasUp = true;
    else if (m_phase == ConnectionPhase::Connecting || m_phase == ConnectionPhase::Off)
        m_wasUp = false; // a new attempt, or none
    // The timer first fires after a full interval, hence the direct poll(). m_announceUp is set
    // before it because takeReport() uses that flag up. Going from Reconnecting to Connected finds
    // the timer running and announces nothing here.
    if (up && !m_poll.isActive()) {
        m_poll.start();
        if (!wasUp) {
            m_announceUp = true;
            poll(); // the address and the start, at once
        }
    } else if (!up) {
        m_poll.stop();
        m_announceUp = false;
    }

    const QString summary = connectionSummary(
        m_phase, ConnectionDetails{m_address, m_since, m_profile ? m_profile->lastErr.value_or(QString()) : QString()},
        QDateTime::currentDateTimeUtc());
    // A rename shows at once in whatever names the connection (the tray's tooltip).
    const QString name = profileName();
    // The summary holds whole minutes, so most polls of a steady connection change nothing and
    // emit nothing.
    const bool differs = summary != m_summary || before != m_phase || name != m_name;
    // Stored before changed() goes out, so that its receivers read the new values.
    m_summary = summary;
    m_name = name;
    if (differs)
        Q_EMIT changed();

    if (before == m_phase || !m_profile)
        return;
    // A connect that never came up did not drop: it could not be made.
    if (m_phase == ConnectionPhase::Failed && before != ConnectionPhase::Off) {
        // A failure seen straight from Off, such as a stored error found at start-up, does not get
        // here and is not announced. Connecting to Failed gives connectFailed; Connected to Failed
        // gives tunnelDropped.
        if (std::exchange(m_wasUp, false))
            Q_EMIT tunnelDropped(m_profile->name, reason());
        else
            Q_EMIT connectFailed(m_profile->name, reason());
    } else if (m_phase == ConnectionPhase::Connected && before == ConnectionPhase::Reconnecting)
        Q_EMIT reconnected(m_profile->name);
}

void ConnectionStatus::poll()
{
    if (!m_profile)
        return;
    // The answer arrives later, so the profile asked about is kept to compare with the current
    // one. The shared future lives on in the callback, which reads its result.
    const ProfilePtr asked = m_profile;
    auto status = std::make_shared<QFuture<QString>>(m_state.profileStatus(asked));
    whenFinished(this, *status, [this, status, asked](const std::exception_ptr &failure) {
        if (asked != m_profile)
            return; // another connection by now
        takeReport(failure ? QString() : status->result());
    });
}

void ConnectionStatus::takeReport(const QString &text)
{
    const bool up = m_phase == ConnectionPhase::Connected || m_phase == ConnectionPhase::Reconnecting;
    // The connection may have ended while the report was under way; a late one must not bring back
    // the cleared address and start.
    if (!up)
        return;
    const QJsonObject report = QJsonDocument::fromJson(text.toUtf8()).object();
    // A failed request arrives as an empty text, which parses to an empty object, so the values of
    // the last good report stay.
    if (!report.isEmpty()) {
        m_engineState = report.value(QStringLiteral("state")).toString();
        // The engine gives the address with its netmask ("10.77.0.50/255.255.255.0"): the
        // user knows the tunnel by its address alone.
        m_address = report.value(QStringLiteral("tunnelAddress")).toString().section(QLatin1Char('/'), 0, 0);
        const QDateTime since = QDateTime::fromString(report.value(QStringLiteral("connectedSince")).toString(),
                                                      Qt::ISODateWithMs);
        m_since = since.isValid() ? since : m_since;
    }
    if (!m_since.isValid())
        m_since = QDateTime::currentDateTimeUtc(); // the report has none: from when it was seen up
    update();
    // Comes after update(), which may have changed the phase on the strength of this report. The
    // flag is cleared either way: a first report that says "reconnecting" uses up the
    // announcement. Connected implies a profile, so m_profile is set here.
    if (std::exchange(m_announceUp, false) && m_phase == ConnectionPhase::Connected)
        Q_EMIT tunnelCameUp(m_profile->name, m_address);
}

} // namespace tessaway

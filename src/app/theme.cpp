/*
 * Turns the portal's colour-scheme value and the AppState's theme mode into one dark flag. The
 * answer to the first Read and later SettingChanged signals both end in
 * DesktopAppearance::apply(), which notifies only when the preference flips.
 * ThemeController::update() runs on that notification and on AppState::changed, and combines the
 * two inputs. The controller holds both by reference, so they must outlive it.
 */
#include "app/theme.h"

#include "app/appstate.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tessaway {

// --- DesktopAppearance ------------------------------------------------------------------

DesktopAppearance::DesktopAppearance(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    // Without a bus no answer can come, so the state is settled at once. Nothing can be connected
    // to settled() during construction, so callers have to ask isSettled() before they wait for
    // the signal.
    if (!m_bus.isConnected()) {
        m_settled = true;
        return;
    }
    // QtDBus looks the slot's parameter types up by name: QDBusVariant must be known by name
    // before the first connect, or the connection silently fails.
    qRegisterMetaType<QDBusVariant>();
    // Subscribing before the Read leaves no gap in which a change could go unseen. If it fails,
    // the Read can still supply the starting value.
    if (!m_bus.connect(QString::fromLatin1(service), QString::fromLatin1(path),
                       QString::fromLatin1(interface), QStringLiteral("SettingChanged"), this,
                       SLOT(onSettingChanged(QString, QString, QDBusVariant))))
        qWarning("Cannot follow the desktop's colour scheme: SettingChanged connection failed.");

    QDBusMessage read = QDBusMessage::createMethodCall(
        QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
        QStringLiteral("Read"));
    read << QString::fromLatin1(appearanceNamespace) << QString::fromLatin1(colorSchemeKey);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        // No portal, or a portal without this setting: light. A SettingChanged that arrived
        // while the Read was on its way is newer than the Read's answer; keep it.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && !m_changedSeen)
            apply(reply.arguments().constFirst());
        // Set after apply(), and on an error too, so a slot on settled() finds the outcome of the
        // Read in prefersDark().
        m_settled = true;
        Q_EMIT settled();
    });
}

std::optional<uint> DesktopAppearance::unwrapColorScheme(const QVariant &value)
{
    // Each round peels one QDBusVariant: a uint 1 wrapped twice takes two rounds and gives 1. A
    // value still wrapped after eight rounds falls to the default case below and gives none.
    QVariant v = value;
    // The portal's Read answers v, older ones wrap that in another v.
    for (int depth = 0; depth < 8 && v.canConvert<QDBusVariant>() && v.typeId() == qMetaTypeId<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    switch (v.typeId()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        return v.toUInt();
    default:
        return std::nullopt;
    }
}

void DesktopAppearance::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    if (ns != QLatin1String(appearanceNamespace) || key != QLatin1String(colorSchemeKey))
        return;
    // Set before the value is looked at: even an unreadable change outdates a Read answer still on
    // its way.
    m_changedSeen = true;
    apply(QVariant::fromValue(value));
}

void DesktopAppearance::apply(const QVariant &value)
{
    const std::optional<uint> scheme = unwrapColorScheme(value);
    const bool dark = scheme && *scheme == 1;
    if (dark == m_prefersDark)
        return;
    m_prefersDark = dark;
    Q_EMIT prefersDarkChanged();
}

// --- ThemeController --------------------------------------------------------------------

ThemeController::ThemeController(AppState &state, DesktopAppearance &appearance, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_appearance(appearance)
{
    connect(&state, &AppState::changed, this, &ThemeController::update);
    connect(&appearance, &DesktopAppearance::prefersDarkChanged, this, &ThemeController::update);
    update();
}

QString ThemeController::modeName() const
{
    return m_modeName;
}

bool ThemeController::isDark(ThemeMode mode, bool desktopPrefersDark)
{
    switch (mode) {
    case ThemeMode::light:
        return false;
    case ThemeMode::dark:
        return true;
    case ThemeMode::system:
        break;
    }
    return desktopPrefersDark;
}

void ThemeController::update()
{
    // Until the state is loaded, system stands in for the stored mode: on a dark desktop the name
    // is empty and dark is true. If light is then loaded, both members change and both signals go
    // out.
    const bool loaded = m_state.isLoaded();
    const QString name = loaded ? themeModeName(m_state.themeMode()) : QString();
    const bool dark = isDark(loaded ? m_state.themeMode() : ThemeMode::system, m_appearance.prefersDark());
    if (name != m_modeName) {
        m_modeName = name;
        Q_EMIT modeChanged();
    }
    if (dark != m_dark) {
        m_dark = dark;
        Q_EMIT darkChanged();
    }
}

} // namespace tessaway

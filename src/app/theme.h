#pragma once

#include "profiles/profilestore.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tessaway {

class AppState;

// The desktop's light/dark preference from the XDG desktop portal:
// org.freedesktop.portal.Settings.Read("org.freedesktop.appearance", "color-scheme") on
// org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop, followed through its
// SettingChanged signal. 1 = dark, 2 = light, 0 = no preference (light). The value may come
// wrapped in a variant once or twice. With no portal (or an error reply) the preference is
// light. The read is asynchronous: the UI thread never blocks on D-Bus; until the answer
// arrives the preference is light.
class DesktopAppearance : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool prefersDark READ prefersDark NOTIFY prefersDarkChanged FINAL)

public:
    static constexpr const char *service = "org.freedesktop.portal.Desktop";
    static constexpr const char *path = "/org/freedesktop/portal/desktop";
    static constexpr const char *interface = "org.freedesktop.portal.Settings";
    static constexpr const char *appearanceNamespace = "org.freedesktop.appearance";
    static constexpr const char *colorSchemeKey = "color-scheme";

    // Subscribes to SettingChanged and sends the first Read on `bus`.
    explicit DesktopAppearance(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                               QObject *parent = nullptr);

    bool prefersDark() const { return m_prefersDark; }
    // True once the first Read has been answered (with a value or an error).
    bool isSettled() const { return m_settled; }

    // The color-scheme number inside a value wrapped in QDBusVariant/QVariant any number of
    // times; none when it is not a number.
    static std::optional<uint> unwrapColorScheme(const QVariant &value);

Q_SIGNALS:
    void prefersDarkChanged();
    // The first Read has been answered.
    void settled();

private Q_SLOTS:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void apply(const QVariant &value);

    QDBusConnection m_bus;
    bool m_prefersDark = false;
    bool m_settled = false;
    bool m_changedSeen = false;
};

// The theme in force: the AppState's theme mode applied to the desktop's preference. `system`
// follows DesktopAppearance, `light` and `dark` force. The shell's QML binds Material.theme to
// `dark` (and animates the switch).
class ThemeController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the start-up sequence.")
    // "system", "light" or "dark"; "" while the AppState is not loaded.
    Q_PROPERTY(QString mode READ modeName NOTIFY modeChanged FINAL)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged FINAL)

public:
    // Follows `state` (re-reads its theme mode on every notification) and `appearance`.
    // Neither is owned.
    ThemeController(AppState &state, DesktopAppearance &appearance, QObject *parent = nullptr);

    QString modeName() const;
    bool dark() const { return m_dark; }

    static bool isDark(ThemeMode mode, bool desktopPrefersDark);

Q_SIGNALS:
    void modeChanged();
    void darkChanged();

private:
    void update();

    AppState &m_state;
    DesktopAppearance &m_appearance;
    QString m_modeName;
    bool m_dark = false;
};

} // namespace tessaway

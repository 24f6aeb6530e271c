#pragma once

#include "app/connectionstate.h"

#include <QString>

namespace tessaway {

class VpnService;

// What the tray shows of the connection: the icon of its phase (no connection, on its way,
// connected), a tooltip naming the application, the profile and the phase, and whether the menu
// offers "Disconnect" (while a connection runs and is not already ending).
struct TrayLook
{
    QString iconPath;
    QString toolTip;
    bool offerDisconnect = false;
    bool operator==(const TrayLook &) const = default;
};

inline constexpr const char *trayIconOff = "assets/images/tray_off.ico";
inline constexpr const char *trayIconConnecting = "assets/images/tray_connecting.ico";
inline constexpr const char *trayIconConnected = "assets/images/tray_connected.ico";

// `summary`: the connection's one-line text (ConnectionStatus::summary); "" for a profile never
// connected or none at all.
TrayLook trayLookFor(ConnectionPhase phase, const QString &profileName, const QString &summary);

// Keeps the tray showing `status` from now on, and lets the tray menu's "Disconnect" end the
// connection through it.
void showConnectionInTray(ConnectionStatus &status, VpnService &service);

} // namespace tessaway

/*
 * Maps the connection's phase and texts to an icon, a tooltip and a menu choice, and keeps the
 * tray in step with them. The mapping is a plain function without state. The wiring reruns it on
 * each change of the status and passes the result to the service, whose disconnect signal goes
 * back to the status.
 */
#include "desktop/traystatus.h"

#include "engine/vpnservice.h"

namespace tessaway {

TrayLook trayLookFor(ConnectionPhase phase, const QString &profileName, const QString &summary)
{
    TrayLook look;
    QString state;
    switch (phase) {
    case ConnectionPhase::Off:
        look.iconPath = QString::fromLatin1(trayIconOff);
        state = QStringLiteral("Not connected");
        break;
    case ConnectionPhase::Failed:
        look.iconPath = QString::fromLatin1(trayIconOff);
        state = summary.isEmpty() ? QStringLiteral("Not connected")
                                  : QStringLiteral("Not connected: %1").arg(summary);
        break;
    case ConnectionPhase::Connecting:
    case ConnectionPhase::Reconnecting:
        look.iconPath = QString::fromLatin1(trayIconConnecting);
        look.offerDisconnect = true;
        state = summary;
        break;
    case ConnectionPhase::Connected:
        look.iconPath = QString::fromLatin1(trayIconConnected);
        look.offerDisconnect = true;
        state = summary;
        break;
    case ConnectionPhase::Ending:
        // Still a tunnel until it is gone: the icon of a connection on its way.
        look.iconPath = QString::fromLatin1(trayIconConnecting);
        state = summary;
        break;
    }
    // The two-argument arg() fills both places in one pass, so a profile named "a%2" keeps its
    // "%2" as text. Profile "Work" with state "Not connected" gives "Tessaway · Work: Not
    // connected".
    look.toolTip = profileName.isEmpty() ? QStringLiteral("Tessaway · %1").arg(state)
                                         : QStringLiteral("Tessaway · %1: %2").arg(profileName, state);
    return look;
}

void showConnectionInTray(ConnectionStatus &status, VpnService &service)
{
    // Holds references, so both objects must outlive the connection; Qt drops it when either the
    // sender or the context object is destroyed.
    const auto show = [&status, &service] {
        const TrayLook look = trayLookFor(status.phase(), status.profileName(), status.summary());
        service.setTrayState(look.iconPath, look.toolTip, look.offerDisconnect);
    };
    QObject::connect(&status, &ConnectionStatus::changed, &service, show);
    QObject::connect(&service, &VpnService::trayDisconnectChosen, &status, &ConnectionStatus::disconnect);
    // The signal reports only later changes, so the present state is shown once here.
    show();
}

} // namespace tessaway

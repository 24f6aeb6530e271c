#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace tessaway {

// Events the system tray reports to its listener.
enum class TrayEvent { leftButtonDown, leftButtonUp, rightButtonDown, rightButtonUp, menuItemClicked };

class TrayListener
{
public:
    virtual ~TrayListener() = default;
    // itemId is meaningful for menuItemClicked only.
    virtual void onTrayEvent(TrayEvent event, int itemId) = 0;
};

struct TrayMenuItem
{
    int id = 0;
    QString label;        // empty for a separator
    bool separator = false;
    bool enabled = true;
};

// What the application asks of the desktop's window manager and tray. One real implementation
// (Qt's window and QSystemTrayIcon); tests use a recording fake. Every request returns at once;
// the window set-up runs its ready-to-show sequence later, on the UI thread.
class DesktopIntegration
{
public:
    virtual ~DesktopIntegration() = default;

    // Initialise the window manager, refuse close requests, and once the window is ready apply
    // the fixed window options and show it.
    virtual void startWindowSetup() = 0;

    virtual void setTrayIcon(const QString &iconPath) = 0;
    virtual void setTrayToolTip(const QString &toolTip) = 0;
    virtual void setTrayMenu(const std::vector<TrayMenuItem> &items) = 0;
    virtual void popUpTrayMenu() = 0;
    virtual bool hasTrayListener() const = 0;
    virtual void addTrayListener(TrayListener *listener) = 0;

    // Show the window, restoring it first when minimised; does not give it the focus.
    virtual void showWindow() = 0;
    // End the process at once with this status; nothing else runs first.
    [[noreturn]] virtual void exitProcess(int status) = 0;
};

} // namespace tessaway

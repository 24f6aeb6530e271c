#pragma once

#include "engine/desktopseam.h"

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace tessaway {

// The desktop as Qt offers it: the application's one window (a QQuickWindow made by the root
// view) and a QSystemTrayIcon (StatusNotifierItem or XEmbed icon on Linux).
//
// The service asks for the window set-up before the root view exists, so the set-up waits for
// attachWindow(): that is the moment the window is "ready to be shown". The window is created
// hidden and the final step of the set-up shows it.
class QtDesktopIntegration : public QObject, public DesktopIntegration
{
    Q_OBJECT

public:
    static constexpr int windowWidth = 375;
    static constexpr int windowHeight = 667;

    explicit QtDesktopIntegration(QObject *parent = nullptr);
    ~QtDesktopIntegration() override;

    // The root view's window; the ready-to-show sequence runs once both this and
    // startWindowSetup() have happened, whatever their order.
    void attachWindow(QWindow *window);
    QWindow *window() const { return m_window; }

    void startWindowSetup() override;
    void setTrayIcon(const QString &iconPath) override;
    void setTrayToolTip(const QString &toolTip) override;
    void setTrayMenu(const std::vector<TrayMenuItem> &items) override;
    void popUpTrayMenu() override;
    bool hasTrayListener() const override { return m_listener != nullptr; }
    void addTrayListener(TrayListener *listener) override;
    void showWindow() override;
    [[noreturn]] void exitProcess(int status) override;

    // The set-up leaves the window hidden when `trayShown()` answers true as it ends (a start
    // at login, `--hidden`): the tray icon comes at once, and the tray's "Open" or another start
    // shows the window. Without a tray the window is shown as usual.
    void startHidden(std::function<bool()> trayShown);

    // Brings the window to the front and gives it the focus (another start asked for it).
    void raiseWindow();
    // Takes the tray icon away again; used when start-up fails after the tray was set.
    void hideTray();

    // A relative icon path is taken from the application's data folder (applayout.h).
    static QString resolveAssetPath(const QString &path);

    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }
    QMenu *trayMenu() const { return m_menu.get(); }

Q_SIGNALS:
    // The ready-to-show sequence ended: `completed` false when one of its steps failed.
    void windowSetupFinished(bool completed);
    // The window was asked to close (the request itself is refused: the window stays); the
    // application decides whether that ends it (no tray to come back through).
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void runReadyToShowSequence();
    QWindow &requireWindow() const;
    QSystemTrayIcon &tray();
    void showTrayIcon(const QString &iconPath);
    // The window has drawn its first frame (or will not): what waited for it goes on.
    void windowDrawn();

    QPointer<QWindow> m_window;
    std::function<bool()> m_hiddenWhileTray;
    bool m_setupRequested = false;
    bool m_sequenceScheduled = false;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_menu;
    TrayListener *m_listener = nullptr;
    // The tray icon asked for while the window set-up waits for the first frame.
    std::optional<QString> m_pendingTrayIcon;
    bool m_windowDrawn = false;
    QMetaObject::Connection m_firstFrame;
};

} // namespace tessaway

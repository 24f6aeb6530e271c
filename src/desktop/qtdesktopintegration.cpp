#include "desktop/qtdesktopintegration.h"

#include "engine/applayout.h"
#include "profiles/error.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QQuickWindow>
#include <QWindow>

#include <unistd.h>

namespace tessaway {

QtDesktopIntegration::QtDesktopIntegration(QObject *parent)
    : QObject(parent)
{
}

QtDesktopIntegration::~QtDesktopIntegration()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

QString QtDesktopIntegration::resolveAssetPath(const QString &path)
{
    return applayout::dataFile(path);
}

void QtDesktopIntegration::attachWindow(QWindow *window)
{
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (!window)
        return;
    // A transparent background needs an alpha channel, which can only be asked for before the
    // native window exists (it is made when first shown).
    if (!window->handle()) {
        QSurfaceFormat format = window->requestedFormat();
        format.setAlphaBufferSize(8);
        window->setFormat(format);
    }
    // Installed at once: the close refusal must hold before the window is ever shown.
    window->installEventFilter(this);
    if (auto *quick = qobject_cast<QQuickWindow *>(window); quick && !m_windowDrawn) {
        QObject::disconnect(m_firstFrame);
        m_firstFrame = connect(quick, &QQuickWindow::frameSwapped, this, &QtDesktopIntegration::windowDrawn,
                               Qt::QueuedConnection);
    }
    if (m_setupRequested && !m_sequenceScheduled) {
        m_sequenceScheduled = true;
        QTimer::singleShot(0, this, &QtDesktopIntegration::runReadyToShowSequence);
    }
}

void QtDesktopIntegration::startWindowSetup()
{
    // 1. initialise and 2. refuse close requests: both are in force from here on (the filter
    // looks at m_setupRequested). 3. the ready-to-show sequence waits for the window.
    m_setupRequested = true;
    if (m_window && !m_sequenceScheduled) {
        m_sequenceScheduled = true;
        QTimer::singleShot(0, this, &QtDesktopIntegration::runReadyToShowSequence);
    }
}

QWindow &QtDesktopIntegration::requireWindow() const
{
    if (!m_window)
        throw Error(QStringLiteral("The application window is gone."));
    return *m_window;
}

void QtDesktopIntegration::runReadyToShowSequence()
{
    // Each step waits for the one before; the first failure ends the sequence.
    const std::vector<std::function<void()>> steps = {
        // Hide the title bar and its buttons; a plain top-level window stays in the task bar.
        [this] {
            QWindow &w = requireWindow();
            w.setFlags((w.flags() & ~(Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                      | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint))
                       | Qt::Window | Qt::FramelessWindowHint);
        },
        [this] {
            QWindow &w = requireWindow();
            if (w.windowStates() & Qt::WindowFullScreen)
                w.setWindowStates(w.windowStates() & ~Qt::WindowFullScreen);
        },
        [this] {
            QWindow &w = requireWindow();
            if (w.windowStates() & Qt::WindowMaximized)
                w.setWindowStates(w.windowStates() & ~Qt::WindowMaximized);
        },
        [this] {
            QWindow &w = requireWindow();
            if (w.windowStates() & Qt::WindowMinimized)
                w.setWindowStates(w.windowStates() & ~Qt::WindowMinimized);
        },
        [this] { requireWindow().resize(windowWidth, windowHeight); },
        // Centre in the area not covered by panels on the screen under the pointer.
        [this] {
            QWindow &w = requireWindow();
            QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            if (!screen)
                throw Error(QStringLiteral("There is no display to place the window on."));
            const QRect area = screen->availableGeometry();
            w.setScreen(screen);
            w.setPosition(area.x() + (area.width() - windowWidth) / 2,
                          area.y() + (area.height() - windowHeight) / 2);
        },
        [this] {
            QWindow &w = requireWindow();
            if (auto *quick = qobject_cast<QQuickWindow *>(&w))
                quick->setColor(QColor(0, 0, 0, 0));
            else
                w.setProperty("color", QColor(0, 0, 0, 0));
        },
        // Shown in the task bar: a normal top-level window, never a tool window.
        [this] {
            QWindow &w = requireWindow();
            if ((w.flags() & Qt::WindowType_Mask) != Qt::Window)
                w.setFlags((w.flags() & ~Qt::WindowType_Mask) | Qt::Window);
        },
    };
    for (const auto &step : steps) {
        try {
            step();
        } catch (const std::exception &error) {
            qWarning("Window set-up stopped: %s", error.what());
            windowDrawn(); // no frame to wait for: the tray icon is the way left to the app
            emit windowSetupFinished(false);
            return;
        }
    }
    // The final steps are started without waiting: fixed size, show, focus.
    QTimer::singleShot(0, this, [this] {
        if (!m_window) {
            windowDrawn();
            emit windowSetupFinished(false);
            return;
        }
        const QSize size = m_window->size();
        m_window->setMinimumSize(size);
        m_window->setMaximumSize(size);
        if (m_hiddenWhileTray && m_hiddenWhileTray()) {
            // No frame comes from a hidden window: the tray icon, the way in, comes now.
            windowDrawn();
            emit windowSetupFinished(true);
            return;
        }
        showWindow();
        m_window->requestActivate();
        // Should no frame come (a window that is not a Qt Quick one, a display that draws
        // nothing), the tray icon comes all the same.
        QTimer::singleShot(1000, this, &QtDesktopIntegration::windowDrawn);
        emit windowSetupFinished(true);
    });
}

bool QtDesktopIntegration::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close && m_setupRequested) {
        // The window itself never closes: with a tray the application stays there, without one
        // the application exits as a whole (its listener decides, see closeRequested).
        event->ignore();
        Q_EMIT closeRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QSystemTrayIcon &QtDesktopIntegration::tray()
{
    if (!m_tray) {
        m_tray = std::make_unique<QSystemTrayIcon>();
        // No context menu is handed to the tray: the listener pops the menu up itself, on a
        // left and on a right press alike.
        connect(m_tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (!m_listener)
                        return;
                    switch (reason) {
                    case QSystemTrayIcon::Trigger:
                        m_listener->onTrayEvent(TrayEvent::leftButtonDown, 0);
                        m_listener->onTrayEvent(TrayEvent::leftButtonUp, 0);
                        break;
                    case QSystemTrayIcon::Context:
                        m_listener->onTrayEvent(TrayEvent::rightButtonDown, 0);
                        m_listener->onTrayEvent(TrayEvent::rightButtonUp, 0);
                        break;
                    default:
                        break;
                    }
                });
    }
    return *m_tray;
}

void QtDesktopIntegration::setTrayIcon(const QString &iconPath)
{
    // While the window set-up waits for the window's first frame, the icon waits as well:
    // reading it (with the image format plugins that brings) and placing it in the tray would
    // take about 10 ms from the start.
    if (m_setupRequested && !m_windowDrawn) {
        m_pendingTrayIcon = iconPath;
        return;
    }
    showTrayIcon(iconPath);
}

void QtDesktopIntegration::showTrayIcon(const QString &iconPath)
{
    // The file is not checked: a missing icon leaves an empty tray slot, as the tray decides.
    QSystemTrayIcon &icon = tray();
    icon.setIcon(QIcon(resolveAssetPath(iconPath)));
    icon.show();
}

void QtDesktopIntegration::setTrayToolTip(const QString &toolTip)
{
    tray().setToolTip(toolTip);
}

void QtDesktopIntegration::windowDrawn()
{
    if (m_windowDrawn)
        return;
    m_windowDrawn = true;
    QObject::disconnect(m_firstFrame);
    if (m_pendingTrayIcon) {
        const QString path = *m_pendingTrayIcon;
        m_pendingTrayIcon.reset();
        showTrayIcon(path);
    }
}

void QtDesktopIntegration::setTrayMenu(const std::vector<TrayMenuItem> &items)
{
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem &item : items) {
        if (item.separator) {
            menu->addSeparator()->setData(item.id);
            continue;
        }
        QAction *action = menu->addAction(item.label);
        action->setData(item.id);
        action->setEnabled(item.enabled);
        const int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] {
            if (m_listener)
                m_listener->onTrayEvent(TrayEvent::menuItemClicked, id);
        });
    }
    tray();
    m_menu = std::move(menu);
}

void QtDesktopIntegration::popUpTrayMenu()
{
    if (m_menu)
        m_menu->popup(QCursor::pos());
}

void QtDesktopIntegration::addTrayListener(TrayListener *listener)
{
    tray();
    m_listener = listener;
}

void QtDesktopIntegration::showWindow()
{
    if (!m_window)
        return;
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    // Shown and put on top, but not focused.
    m_window->show();
    m_window->raise();
}

void QtDesktopIntegration::startHidden(std::function<bool()> trayShown)
{
    m_hiddenWhileTray = std::move(trayShown);
}

void QtDesktopIntegration::raiseWindow()
{
    showWindow();
    if (m_window)
        m_window->requestActivate();
}

void QtDesktopIntegration::hideTray()
{
    m_pendingTrayIcon.reset();
    if (m_tray)
        m_tray->hide();
}

void QtDesktopIntegration::exitProcess(int status)
{
    // At once: no destructors, no quit() (the window refusing close would cancel it), no
    // engine call and no save.
    ::_exit(status);
}

} // namespace tessaway

#include "app/startup.h"

#include "app/appstate.h"
#include "app/benchmarks.h"
#include "app/connectionstate.h"
#include "app/localization.h"
#include "app/navigator.h"
#include "app/platformbackends.h"
#include "app/theme.h"
#include "desktop/desktopnotifier.h"
#include "desktop/iconfont.h"
#include "desktop/loginstart.h"
#include "desktop/ownenvironment.h"
#include "desktop/qtdesktopintegration.h"
#include "desktop/singleinstance.h"
#include "desktop/startupfailure.h"
#include "desktop/terminationsignals.h"
#include "desktop/trayavailability.h"
#include "desktop/traystatus.h"
#include "desktop/userverification.h"
#include "engine/applayout.h"
#include "engine/vpnservice.h"
#include "profiles/error.h"
#include "profiles/whenfinished.h"
#include "screens/secretfieldaccessible.h"

#include <QApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QLocale>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

Q_IMPORT_QML_PLUGIN(TessawayPlugin)

namespace tessaway {

using bench::markFirstFrame;
using bench::markStep;
using bench::markTime;

namespace {

// Runs the event loop until `future` has finished, then rethrows its failure.
void await(QFuture<void> future)
{
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<void> watcher;
        QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
    }
    future.waitForFinished(); // rethrows the stored exception, if any
}

// The one supported locale is "en": every system language resolves to it.
LocaleId resolvedLocale()
{
    const LocaleId system = LocaleId::fromQLocale(QLocale::system());
    if (AppLocalizations::isSupported(system))
        return system;
    return AppLocalizations::supportedLocales().constFirst();
}

// The start leaves freed memory in the allocator's arenas (the store's thread read and decrypted
// the whole file, the view was compiled), which glibc keeps for later. It goes back to the system
// once the window is up, for an application that then sits in the tray for hours.
void returnStartupMemoryLater(QObject *context)
{
#if defined(__GLIBC__)
    QTimer::singleShot(2000, context, [] { malloc_trim(0); });
#else
    Q_UNUSED(context);
#endif
}

// Minimised (to the tray, where the application may sit for hours), the window gives back its
// scene graph and its graphics context: with a software renderer several MB of the heap, its
// shaders compiled, its textures. Both are made again when it is shown, as for its first frame.
void releaseGraphicsWhileMinimised(QQuickWindow *window)
{
    QObject::connect(window, &QWindow::windowStateChanged, window, [window](Qt::WindowState state) {
        const bool minimised = state == Qt::WindowMinimized;
        window->setPersistentSceneGraph(!minimised);
        window->setPersistentGraphics(!minimised);
        if (!minimised)
            return;
        window->releaseResources();
#if defined(__GLIBC__)
        // What the render thread freed goes back to the system.
        QTimer::singleShot(1000, window, [] { malloc_trim(0); });
#endif
    });
}

// Rows shown before the rest of a long list is read: more than the window holds.
constexpr std::size_t firstScreenfulOfProfiles = 24;

} // namespace

const char *const kMainQml = "qrc:/qt/qml/Tessaway/app/Main.qml";

QQmlApplicationEngine *prepareEngine(QObject *owner)
{
    auto *engine = new QQmlApplicationEngine(owner);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Modules loaded when first imported (Tessaway.Chart), in the application's library folder.
    engine->addImportPath(applayout::qmlImportFolder());
    // Kept by the engine: the compiled Main.qml stays in its type cache, where load() finds it.
    new QQmlComponent(engine, QUrl(QLatin1String(kMainQml)), QQmlComponent::PreferSynchronous, engine);
    // After Qt Quick's module has installed its accessibility factory, so asked before it.
    installSecretFieldAccessible();
    return engine;
}

RootView buildRootView(QObject *owner, AppState *state, const LocaleId &locale, QQmlApplicationEngine *engine,
                       TrayAvailability *tray, LoginStart *loginStart)
{
    RootView view;
    view.navigator = new Navigator(QString::fromLatin1(Routes::homeRoute), owner);
    view.navigator->addObserver(&state->routeObserver());
    view.connectionStatus = new ConnectionStatus(*state, owner);
    auto *appearance = new DesktopAppearance(QDBusConnection::sessionBus(), owner);
    auto *theme = new ThemeController(*state, *appearance, owner);
    AppLocalizations *localization = AppLocalizations::load(locale, owner);

    view.engine = engine ? engine : prepareEngine(owner);
    for (QObject *object : {static_cast<QObject *>(state), static_cast<QObject *>(view.navigator),
                            static_cast<QObject *>(view.connectionStatus), static_cast<QObject *>(theme),
                            static_cast<QObject *>(localization)})
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    QVariantMap properties{
        {QStringLiteral("appState"), QVariant::fromValue(state)},
        {QStringLiteral("navigator"), QVariant::fromValue(view.navigator)},
        {QStringLiteral("connectionStatus"), QVariant::fromValue(view.connectionStatus)},
        {QStringLiteral("theme"), QVariant::fromValue(theme)},
        {QStringLiteral("localization"), QVariant::fromValue(localization)},
        {QStringLiteral("userVerification"), QVariant::fromValue(userVerification())},
    };
    if (tray) {
        QQmlEngine::setObjectOwnership(tray, QQmlEngine::CppOwnership);
        properties.insert(QStringLiteral("trayAvailability"), QVariant::fromValue(tray));
    }
    if (loginStart) {
        QQmlEngine::setObjectOwnership(loginStart, QQmlEngine::CppOwnership);
        properties.insert(QStringLiteral("loginStart"), QVariant::fromValue(loginStart));
    }
    view.engine->setInitialProperties(properties);
    view.engine->load(QUrl(QLatin1String(kMainQml)));
    if (!view.engine->rootObjects().isEmpty())
        view.window = qobject_cast<QQuickWindow *>(view.engine->rootObjects().constFirst());
    return view;
}

int runApplication(int argc, char *argv[])
{
    markStep("main");
    // The scene graph's texture atlas is made the size of the window (512 x 1024 pixels: 2 MB,
    // kept in the heap by a software renderer) while the few small images the screens show (the
    // types' logos, 80 x 80) fit in 256 x 256; a larger image gets a texture of its own, as it
    // would anyway. Set before the thread below starts.
    setForThisProcess("QSG_ATLAS_WIDTH", "256");
    setForThisProcess("QSG_ATLAS_HEIGHT", "256");
    IconFontChoice iconFont;
    // QApplication, not QGuiApplication: the tray menu is a widget and charts need it.
    QApplication app(argc, argv);
    markStep("application");
    QApplication::setDesktopFileName(QStringLiteral("com.brannox.demo"));
    // The window refuses to close; the tray's "Exit" (or, without a tray, a close request) ends
    // the process itself: nothing else may end the application because some window went away.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QLocale::setDefault(QLocale(QLocale::English));

    registerPlatformBackends();

    // `--hidden` (the entry written by "Start at login"): the window stays hidden at start when
    // the desktop shows a tray, which then leads to it.
    const bool startHidden = QApplication::arguments().contains(QStringLiteral("--hidden"));

    // One instance per session, decided before anything reads or writes the store.
    switch (SingleInstance::claim()) {
    case SingleInstance::Claim::owned:
    case SingleInstance::Claim::noSessionBus:
        break;
    case SingleInstance::Claim::runningElsewhere: {
        // A start at login finds the application already running: nothing to bring forward.
        if (startHidden)
            return 0;
        QString error;
        if (!SingleInstance::activateRunningInstance(&error))
            std::fprintf(stderr, "Tessaway is already running, but it did not answer: %s\n",
                         qPrintable(error));
        else
            std::fprintf(stdout, "Tessaway is already running; its window was brought to the front.\n");
        return 0;
    }
    }

    markStep("single-instance");
    // Made once and never torn down: the process ends through the tray's "Exit" (_exit).
    auto *desktop = new QtDesktopIntegration(&app);
    auto *activation = new ApplicationActivation([desktop] { desktop->raiseWindow(); }, &app);
    activation->install();

    VpnService *service = nullptr;
    try {
        VpnServiceOptions options;
        options.desktop = desktop;
        service = &VpnService::instance(std::move(options));
    } catch (const std::exception &error) {
        desktop->hideTray();
        iconFont.wait();
        return reportStartupFailure(QString::fromUtf8(error.what()));
    }
    // The view (its style's first font query, on the QML loader thread) and every failure's box
    // below come after this.
    iconFont.wait();
    markStep("service");

    auto *state = new AppState(*service, &app);
    QQmlApplicationEngine *engine = nullptr;
    const auto unreadable = [desktop](const std::exception &error) {
        desktop->hideTray();
        return reportStartupFailure(
            QStringLiteral("The stored settings could not be read: %1").arg(QString::fromUtf8(error.what())));
    };
    AppState::Loading loading;
    try {
        // The settings are read on the store's thread while this one compiles the view. The
        // window comes with the first screenful of the list; the rest is read meanwhile.
        loading = state->loadFromStoreInTwo(firstScreenfulOfProfiles);
        engine = prepareEngine(&app);
        markStep("compiled");
        await(loading.shown);
        markStep("first-rows");
    } catch (const std::exception &error) {
        return unreadable(error);
    }
    // A fault in the rest of the list ends the start as one in its first rows does: the window
    // (already shown with the first rows) goes, the failure is said, the process ends.
    auto shownWindow = std::make_shared<QPointer<QQuickWindow>>();
    whenFinished(&app, loading.whole, [unreadable, shownWindow](const std::exception_ptr &failure) {
        if (!failure) {
            // With TESSAWAY_BENCH_WHOLE_LIST=<file>: when every row works (bench/app.sh).
            markTime("TESSAWAY_BENCH_WHOLE_LIST");
            return;
        }
        if (QQuickWindow *window = *shownWindow) {
            // Also when its showing was still to come (the failure's box runs the event loop).
            QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
                if (visible)
                    window->hide();
            }, Qt::QueuedConnection);
            window->hide();
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            std::_Exit(unreadable(error));
        } catch (...) {
            std::_Exit(unreadable(std::runtime_error("unknown error")));
        }
    });

    // Without a tray the window is the only way to the application: closing it exits.
    auto *tray = new TrayAvailability([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                      [service] { service->exitApplication(); }, TrayAvailability::defaultPollMs,
                                      &app);
    QObject::connect(desktop, &QtDesktopIntegration::closeRequested, tray, &TrayAvailability::closeRequested);
    if (startHidden) {
        desktop->startHidden([tray] { return tray->available(); });
        // A tray that goes away leaves the window as the only way in: it is shown.
        QObject::connect(tray, &TrayAvailability::availableChanged, desktop, [tray, desktop] {
            if (!tray->available())
                desktop->showWindow();
        });
    }
    auto *loginStart = new LoginStart(QCoreApplication::applicationFilePath(), tray, &app);
    // A logout or a service manager ends the application as "Exit" does: the connection ended,
    // the writes already queued drained, status 0 (unsavedExitStatus with changes unsaved).
    new TerminationSignals([service] { service->exitApplication(); }, &app);

    const RootView view = buildRootView(&app, state, resolvedLocale(), engine, tray, loginStart);
    QQuickWindow *window = view.window;
    markStep("window-made");
    *shownWindow = window;
    if (!window) {
        desktop->hideTray();
        return reportStartupFailure(QStringLiteral("The application's window could not be built."));
    }
    // The connection in the tray and in desktop notifications; a click on one opens the window.
    showConnectionInTray(*view.connectionStatus, *service);
    auto *notifier = new DesktopNotifier(QDBusConnection::sessionBus(), DesktopNotifier::defaultRoute(),
                                         QtDesktopIntegration::resolveAssetPath(QStringLiteral("assets/images/app_logo.png")),
                                         &app);
    QObject::connect(view.connectionStatus, &ConnectionStatus::tunnelCameUp, notifier, &DesktopNotifier::tunnelCameUp);
    QObject::connect(view.connectionStatus, &ConnectionStatus::tunnelDropped, notifier, &DesktopNotifier::tunnelDropped);
    QObject::connect(view.connectionStatus, &ConnectionStatus::connectFailed, notifier, &DesktopNotifier::connectFailed);
    QObject::connect(view.connectionStatus, &ConnectionStatus::reconnected, notifier, &DesktopNotifier::reconnected);
    QObject::connect(notifier, &DesktopNotifier::openRequested, desktop, &QtDesktopIntegration::raiseWindow);
    // An exit that leaves changes unsaved says so (besides its line on standard error and its
    // status) where a user sees it with the window hidden.
    QObject::connect(service, &VpnService::exitReady, notifier, [service, notifier] {
        if (const QString reason = service->unsavedReason(); !reason.isEmpty())
            notifier->notifyAndWait({QStringLiteral("Settings not saved"), VpnService::unsavedAtExitText(reason)}, 1000);
    });
    markFirstFrame(window);
    releaseGraphicsWhileMinimised(window);
    desktop->attachWindow(window);
    returnStartupMemoryLater(&app);

    return app.exec();
}

} // namespace tessaway

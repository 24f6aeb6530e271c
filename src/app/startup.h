#pragma once

#include "app/localization.h"

class QObject;
class QQmlApplicationEngine;
class QQuickWindow;

namespace tessaway {

class AppState;
class ConnectionStatus;
class Navigator;
class LoginStart;
class TrayAvailability;

// The root view: a navigator on the home route watched by the AppState's route observer, the
// state of the connection (for the window, the tray and notifications), the theme in force, the string table of `locale`, and Main.qml loaded with them; everything owned
// by `owner`. `window` is null when Main.qml gave no window.
struct RootView
{
    QQmlApplicationEngine *engine = nullptr;
    QQuickWindow *window = nullptr;
    Navigator *navigator = nullptr;
    ConnectionStatus *connectionStatus = nullptr;
};
// `engine`: one made by prepareEngine, else a new one. `tray`: whether the desktop shows a tray
// (none: the window behaves as with a tray). `loginStart`: the settings' "Start at login" (none:
// no such row).
RootView buildRootView(QObject *owner, AppState *state, const LocaleId &locale,
                       QQmlApplicationEngine *engine = nullptr, TrayAvailability *tray = nullptr,
                       LoginStart *loginStart = nullptr);

// A QML engine, owned by `owner`, with Main.qml compiled in it (its imports, plugins and types
// loaded) but nothing created: the part of building the root view that does not need the stored
// settings, done while they are read.
QQmlApplicationEngine *prepareEngine(QObject *owner);

// Runs the whole application: platform back ends, service, state, root view, event loop.
// Returns the process exit status.
int runApplication(int argc, char *argv[]);

} // namespace tessaway

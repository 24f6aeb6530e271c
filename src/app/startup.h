#pragma once

#include "app/localization.h"

class QObject;
class QQmlApplicationEngine;
class QQuickWindow;

namespace tessaway {

class AppState;
class Navigator;

// The root view: a navigator on the home route watched by the AppState's route observer, the
// theme in force, the string table of `locale`, and Main.qml loaded with them; everything owned
// by `owner`. `window` is null when Main.qml gave no window.
struct RootView
{
    QQmlApplicationEngine *engine = nullptr;
    QQuickWindow *window = nullptr;
    Navigator *navigator = nullptr;
};
RootView buildRootView(QObject *owner, AppState *state, const LocaleId &locale);

// Runs the whole application: platform back ends, service, state, root view, event loop.
// Returns the process exit status.
int runApplication(int argc, char *argv[]);

} // namespace tessaway

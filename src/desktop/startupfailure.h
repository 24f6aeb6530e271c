#pragma once

#include <QString>

namespace tessaway {

// Tells the user why the application could not start: prints the reason to standard error and
// shows it in a small window. Returns once the window is closed, with the exit status to use
// (never 0).
int reportStartupFailure(const QString &reason);

} // namespace tessaway

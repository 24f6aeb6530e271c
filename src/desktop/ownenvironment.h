#pragma once

#include <QProcessEnvironment>

namespace tessaway {

// Some of Qt's tuning is read from the environment only. The application sets such a variable
// in its own environment, and only where the user has not set it; the programs it starts (the
// browser for a sign-on) get the environment without it, as the application was started.
// Call setForThisProcess() at the very start, before any other thread runs: changing the
// environment is not safe while another thread reads it.
void setForThisProcess(const char *name, const char *value);

// The environment for the programs the application starts.
QProcessEnvironment environmentForChildren();

} // namespace tessaway

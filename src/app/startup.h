#pragma once

namespace tessaway {

// Runs the whole application: platform back ends, service, state, root view, event loop.
// Returns the process exit status.
int runApplication(int argc, char *argv[]);

} // namespace tessaway

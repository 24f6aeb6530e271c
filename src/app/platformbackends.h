#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace tessaway {

class UserVerification;

// The platform back ends the application uses, set up before the start-up sequence runs.
struct PlatformBackend
{
    QString name;                    // printed when its registration fails
    std::function<void()> registrar; // throws on failure
};

// The back ends in their registration order: device information, file selection dialog,
// encrypted key-value storage, user verification, application directories, opening web
// addresses. Those whose screens do not exist yet register a do-nothing default.
std::vector<PlatformBackend> platformBackends();

// Registers each back end in order. A failure is printed to the debug output naming the back
// end and the error, and the next one is attempted; this never throws. Returns how many
// registrations succeeded.
int registerPlatformBackends(const std::vector<PlatformBackend> &backends = platformBackends());

// The application's one user verification (polkit on the system bus), made by the "user
// verification" back end and owned by the application object. Needs the application object.
UserVerification *userVerification();

} // namespace tessaway

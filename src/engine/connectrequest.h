#pragma once

#include "profiles/profile.h"

namespace tessaway {

// The engine's connect request for `profile`: the fifteen members taken from the profile
// (logLevel, logPath, username, password, group, certificate, certKey, caCert,
// insecureSkipVerify, ciscoCompat, noDtls, routes, host, serverCert, secretKey), then every
// member of `deviceInfo` in its own order. Missing sources are null, except logLevel ("Info"),
// logPath ("") and noDtls (always a boolean). A present but empty remotes list counts as no
// first remote.
Json buildConnectRequest(const Profile &profile, const Json &deviceInfo);

} // namespace tessaway

// Closing messages of vpnConnect that say the connection ended on its own after the tunnel had
// been up, or that its login was given up on, so that the application can tell them apart (and
// decide whether to connect again by itself). The texts are returned exactly as given here.
#ifndef CORLITH_CLOSING_H
#define CORLITH_CLOSING_H

// The gateway refused the session's cookie when the engine came back to it (the gateway was
// restarted, the session was ended there, or the cookie expired): a new login is needed.
#define CORLITH_CLOSING_SESSION_ENDED "The gateway ended the session; connect again to log in."

// The gateway could not be reached for the engine's whole reconnect bound (5 minutes unless
// shortened for tests). A printf format: its one %s is the bound ("5 minutes", "1 minute",
// "40 seconds").
#define CORLITH_CLOSING_NETWORK_LOST_FMT \
    "The gateway could not be reached for %s; connect again when the network is back."

// The gateway showed another certificate than the one the login verified when the engine came
// back to it: the tunnel ends at that first attempt (it is not tried again), and a new login is
// needed to check the new certificate against the profile's trust.
#define CORLITH_CLOSING_CERT_CHANGED \
    "The gateway's certificate changed during the connection: it is not the one verified at the login. Connect again to have it checked."

// The default bound, as the application sees it with an engine left at its defaults.
#define CORLITH_CLOSING_NETWORK_LOST \
    "The gateway could not be reached for 5 minutes; connect again when the network is back."

// The connection service refused the network the gateway assigned (routes into loopback space,
// the machine's own network or over the gateway's host route, a tunnel address the machine has
// already, loopback DNS servers, ...) and set up none of it. A printf format: its one %s says what
// was refused ("the route 127.0.0.0/8 lies within loopback space").
#define CORLITH_CLOSING_NETWORK_REFUSED_FMT \
    "The tunnel was not set up: the connection service refuses the network the gateway assigned (%s)."

// The gateway took the login's TLS connection and then stopped answering, so the login was not
// done within the engine's login bound (2 minutes unless shortened for tests; a sign-on in the
// browser has its own). A printf format: the gateway as the request named it, then the bound.
#define CORLITH_CLOSING_LOGIN_SILENT_FMT "The gateway %s stopped answering: the login was not done within %s."

#endif

/* Closing messages vpnConnect returns when a connection ended without being asked to, for a
 * reason a new connection may cure. The application matches them as they stand, so change them
 * here only. */
#ifndef CORLITH_CLOSING_H
#define CORLITH_CLOSING_H

/* The gateway refused the session's cookie on a reconnect: restarted, the session expired or
 * ended by its administrator. */
#define CORLITH_CLOSING_SESSION_ENDED "The gateway ended the session; connect again to log in."

/* The gateway stayed out of reach for the engine's whole bound: "<prefix><N> minutes<suffix>". */
#define CORLITH_CLOSING_NETWORK_LOST_PREFIX "The gateway could not be reached for "
#define CORLITH_CLOSING_NETWORK_LOST_SUFFIX "; connect again when the network is back."

#endif

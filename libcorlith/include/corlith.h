// The engine's C interface, loaded by the application with dlopen("libcorlith.so").
//
// vpnConnect takes ownership of `request` (a malloc'd, NUL-terminated UTF-8 JSON object) and
// frees it. It blocks for the life of the connection and returns its closing message: "" when the
// connection was ended by vpnDisconnect, otherwise one sentence saying what went wrong.
// vpnDisconnect ends every vpnConnect that started before it, including one still setting up;
// a vpnConnect started after it is unaffected. vpnStatus answers at once with a JSON report.
// Returned texts stay valid until the next call of the same entry point (vpnConnect: on the same
// thread); the caller never frees them.
#ifndef CORLITH_H
#define CORLITH_H

#ifdef __cplusplus
extern "C" {
#endif

void initLogger(void);
const char *vpnConnect(const char *request);
void vpnDisconnect(void);
const char *vpnStatus(void);

#ifdef __cplusplus
}
#endif

#endif

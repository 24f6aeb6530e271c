// Between libcorlith.so (the light library the application loads at start, src/api.cpp) and
// libcorlith-engine.so beside it (the session code with libopenconnect, OpenSSL and libdbus,
// src/engine.cpp), which the light one loads on the first connect. The engine exports one
// function, corlithEngineV1, that hands out this table.
#pragma once

extern "C" {

struct CorlithEngineV1 {
    // initLogger's work: the log back to standard error at Info, DNS left by a killed process.
    void (*initLogger)();
    // The first half of vpnConnect: joins the registry of live connections (from here on a
    // disconnect reaches it) and returns the connection. When it is refused (another one is up)
    // it wipes and frees `request`, sets `*closing` to the message and returns null.
    void *(*begin)(const char *request, const char **closing);
    // The second half, on the same thread: runs it, frees `request`, returns the closing message.
    const char *(*run)(void *connection, const char *request);
    void (*disconnect)();
    const char *(*status)();
};

typedef const CorlithEngineV1 *(*CorlithEngineEntry)();

}

#define CORLITH_ENGINE_FILE "libcorlith-engine.so"
#define CORLITH_ENGINE_ENTRY "corlithEngineV1"

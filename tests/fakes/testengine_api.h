#pragma once

// Control API of the test engine (libcorlith.so built from testengine.cpp). Texts are raw
// bytes: a null `bytes` makes the finished vpnConnect return null.

#include <stddef.h>

#define TESTENGINE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Ends every blocked vpnConnect with "", forgets recorded calls and requests, restores the
// status report (TESTENGINE_STATUS or zero traffic) and lets vpnDisconnect end connects.
TESTENGINE_API void testengine_reset(void);
TESTENGINE_API int testengine_blocked_count(void);
// 1 once at least `count` vpnConnect calls are blocked, 0 after `timeoutMs`.
TESTENGINE_API int testengine_wait_blocked(int count, int timeoutMs);
// End the oldest / every blocked vpnConnect, returning these bytes. Returns how many ended.
TESTENGINE_API int testengine_finish_oldest(const char *bytes, size_t size);
TESTENGINE_API int testengine_finish_all(const char *bytes, size_t size);
// What vpnStatus returns from now on (null: a null pointer).
TESTENGINE_API void testengine_set_status(const char *text);
// Whether vpnDisconnect ends the blocked connects (with ""); on by default.
TESTENGINE_API void testengine_set_disconnect_ends_connects(int ends);
// Entry-point calls in order, by name; the pointer is valid until the next engine call.
TESTENGINE_API size_t testengine_call_count(void);
TESTENGINE_API const char *testengine_call_name(size_t index);
// Every vpnConnect request as received, raw bytes; valid until reset.
TESTENGINE_API size_t testengine_request_count(void);
TESTENGINE_API const char *testengine_request(size_t index, size_t *size);

#ifdef __cplusplus
}
#endif

#pragma once

// Round trips through the X server, to wait for the event that marks the end of a request
// rather than sleeping to see that nothing happened. Each opens its own connection to the
// display named by DISPLAY.
namespace xroundtrip {

// Asks the window manager for one desktop more, then for the number there was, and waits until
// it has published each: it handles what it is sent in order, so every request that reached it
// before (a close request, a resize) has been handled. False on timeout or without a display.
bool windowManager(int timeoutMs = 10000);

// Sends _NET_WM_PING to `window` and waits for its client's answer on the root window: the
// client has then read every X event queued to it before the ping. Qt queues what it makes of
// those events (close, mouse) for its next event loop pass; a second ping, sent once the first
// is answered, is read in a later pass, after the queued events were delivered.
bool client(unsigned long window, int timeoutMs = 10000);

} // namespace xroundtrip

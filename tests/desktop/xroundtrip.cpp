/*
 * Sends client messages over a private X connection and blocks until a matching event comes back.
 * Both public functions select events on the root window before they send, so that an answer
 * cannot slip by, and hand a predicate to one shared wait loop. A round starts only after the
 * previous one was answered. The error flag and Xlib's error handler are process-wide, so calls to
 * the ping function must not overlap.
 */
#include "xroundtrip.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <poll.h>

namespace xroundtrip {

namespace {

// Reads events until `match` accepts one or the time is up.
bool waitForEvent(Display *display, int timeoutMs, const std::function<bool(const XEvent &)> &match)
{
    // Fixed once on the monotonic clock, so events that `match` rejects do not restart the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Drained before poll: events Xlib has already read into its queue no longer make the
        // socket readable, and poll would sleep on them.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (match(event))
                return true;
        }
        // The cast truncates, so a remainder of 0.7 ms becomes 0 and counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        // The result can be ignored: after data, a timeout or a signal, the loop checks the queue
        // and the clock again.
        poll(&fd, 1, int(left));
    }
}

// X errors (a window that has gone away) end the round trip, not the process.
bool g_xError = false;
int recordXError(Display *, XErrorEvent *)
{
    g_xError = true;
    return 0;
}

} // namespace

// Yields -1 unless the property is a single 32-bit CARDINAL, so a missing one makes windowManager
// give up before sending anything.
long numberOfDesktops(Display *display, Atom atom)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    long value = -1;
    // Xlib delivers format 32 items as an array of long, even where long has 64 bits, hence the
    // cast below.
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success
        && data && format == 32 && count == 1)
        value = *reinterpret_cast<long *>(data);
    if (data)
        XFree(data);
    return value;
}

bool windowManager(int timeoutMs)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, PropertyChangeMask);
    const Atom desktops = XInternAtom(display, "_NET_NUMBER_OF_DESKTOPS", False);
    const long count = numberOfDesktops(display, desktops);
    // One desktop more, then back: each answered by the window manager rewriting the property.
    bool answered = count > 0;
    // With 4 desktops this asks for 5, then 4, so a full run leaves the number as it was.
    for (const long wanted : {count + 1, count}) {
        if (!answered)
            break;
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = root;
        request.xclient.message_type = desktops;
        request.xclient.format = 32;
        request.xclient.data.l[0] = wanted;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
        XFlush(display);
        // A PropertyNotify names the property but not its value, so the predicate reads it again
        // and passes over other numbers.
        answered = waitForEvent(display, timeoutMs, [&](const XEvent &event) {
            return event.type == PropertyNotify && event.xproperty.window == root
                && event.xproperty.atom == desktops && numberOfDesktops(display, desktops) == wanted;
        });
    }
    XCloseDisplay(display);
    return answered;
}

bool client(unsigned long window, int timeoutMs)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    g_xError = false;
    const auto previousHandler = XSetErrorHandler(recordXError);
    const Window root = DefaultRootWindow(display);
    // The answer is sent to the root window, for its StructureNotify (Qt) or SubstructureNotify
    // listeners.
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);

    bool answered = true;
    for (long round = 1; round <= 2 && answered; ++round) {
        // Round 1 sends 0x7e570001 and round 2 sends 0x7e570002, so a repeated first answer cannot
        // pass for the second.
        const long token = 0x7e570000 + round; // the timestamp slot, echoed back
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = window;
        request.xclient.message_type = protocols;
        request.xclient.format = 32;
        request.xclient.data.l[0] = long(ping);
        request.xclient.data.l[1] = token;
        request.xclient.data.l[2] = long(window);
        XSendEvent(display, window, False, NoEventMask, &request);
        // Waits until the server has processed the send, so that the error for a vanished window
        // has set the flag before it is tested; otherwise the wait would run to its timeout.
        XSync(display, False);
        if (g_xError) {
            answered = false;
            break;
        }
        answered = waitForEvent(display, timeoutMs, [&](const XEvent &event) {
            return event.type == ClientMessage && event.xclient.message_type == protocols
                && event.xclient.data.l[0] == long(ping) && event.xclient.data.l[1] == token
                && event.xclient.data.l[2] == long(window);
        });
    }
    XCloseDisplay(display);
    // Restored after the close, because XCloseDisplay performs a final sync that can still report
    // errors.
    XSetErrorHandler(previousHandler);
    return answered;
}

} // namespace xroundtrip

#!/usr/bin/python3
"""The tray as a user meets it on the real executable with the test engine, on a display with a
tray host (trayer) and a notification service of our own on the session bus: the icon's tooltip
says the connection's state and profile, the menu opens on a left and on a right click and offers
"Disconnect" only while a connection runs, "Disconnect" there ends it (no notification: the user
asked), the tunnel coming up (with its address), a reconnect and a drop with its reason are
notified, a connect that never came up is notified as one that could not be made, and a click on
a notification brings the minimised window back. Saves a picture of the tray in each state.

Driven over AT-SPI plus the mouse and keyboard on the X display. Runs inside
scripts/private-session.sh, scripts/headless-display.sh --tray and scripts/accessibility-bus.sh
(see tests/desktop/CMakeLists.txt).

    atspi_tray.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from atspi_journey import NAME, JourneyTest
from atspi_support import (Failure, NotificationServer, Portal, check, checked, do_action, key, menu_items,
                           parse_arguments, report_failure, run, text_of, tray_icon, tray_menu, tray_tooltip,
                           type_text, wait_until)

REASON = "server closed the connection"
REFUSED = "The gateway refused the login."
# A closing message far longer than three lines of the detail screen's header.
LONG = ("The server certificate of vpn.example.com is not trusted (signer not found); its SHA-1 "
        "65:27:F9:DF:0B:6A:21:9C:33:5E:0D:4A:8B:7C:11:22:33:44:55:66, "
        "pin-sha256:uilLqUe0pN3hQ8h1rYk1m2xZl9bq0cV4uXyWbQ3vK3Q=. Trust it for this profile, "
        "or ask the gateway's administrator for a certificate the system trusts.")
RENAMED = "Home office"
ADDRESS = "10.77.0.50"


def report(state):
    """The engine's status report with its finer state and the tunnel's address."""
    return ('status {"Stat":{"bytesSent":0,"bytesReceived":0},"state":"%s","tunnelAddress":"%s"}'
            % (state, ADDRESS))


class TrayTest(JourneyTest):
    def __init__(self, args):
        super().__init__(args)
        self.control = os.path.join(self.install.tmp, "engine.sock")
        self.install.env["TESTENGINE_CONTROL"] = self.control
        self.notifications = None
        self.shots = {}

    def engine(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.control)
            s.sendall((command + "\n").encode())
            return s.makefile().readline().strip()

    def tray_shot(self, state):
        """The icon as the tray host shows it, for people to look at; each state's icon differs
        from the ones shot before in a good share of its pixels."""
        window, width, height = wait_until("an icon docked in the tray host", tray_icon)
        time.sleep(0.3)
        os.makedirs(self.args.screenshots, exist_ok=True)
        path = os.path.join(self.args.screenshots, "atspi_tray-%s.png" % state)
        if state in self.shots:
            return
        run("import", "-window", window, path)
        for other, other_path in self.shots.items():
            # compare prints the number of differing pixels on stderr (status 1 when any differ).
            differing = subprocess.run(["compare", "-metric", "AE", path, other_path, "null:"],
                                       capture_output=True, text=True).stderr.strip()
            check(float(differing or 0) > width * height / 8,
                  "the tray icon while %s looks like the one while %s (%s pixels differ)" % (state, other, differing))
        self.shots[state] = path

    def wait_tooltip(self, wanted, timeout=20):
        """The tooltip once `wanted(text)` holds for it, read afresh each time."""
        seen = []

        def probe():
            try:
                seen.append(tray_tooltip(self.app, 5))
            except Exception as e:
                seen.append(str(e))
                raise
            return wanted(seen[-1])
        try:
            wait_until("the tray tooltip to change", probe, timeout)
        except Exception:
            raise Failure("the tray tooltip did not change as expected; it read %s" % seen)
        return seen[-1]

    def menu(self, button):
        """The tray menu's items, opened with `button` and closed again."""
        menu = tray_menu(self.app, button)
        items = menu_items(menu)
        key("Escape")
        wait_until("the tray menu to close", lambda: not menu.getState().contains(pyatspi.STATE_SHOWING))
        return items

    def tunnel_up(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", "com.brannox.demo", "--object-path",
                        "/com/brannox/demo/vpn", "--method", "com.brannox.demo.vpn.statusChanged",
                        "{'connected': <true>}"], check=True, capture_output=True, timeout=10)

    def off(self):
        tip = self.wait_tooltip(lambda t: NAME not in t or "Not connected" in t)
        check("Tessaway" in tip, "the tooltip %r does not name the application" % tip)
        self.tray_shot("off")
        for button in (1, 3):
            items = self.menu(button)
            check(items == ["Open", "Exit"], "the tray menu (button %d) with no connection: %s" % (button, items))

    def connecting_and_up(self):
        self.connect()
        tip = self.wait_tooltip(lambda t: "Connecting" in t)
        check(NAME in tip, "the tooltip while connecting does not name %r: %r" % (NAME, tip))
        self.tray_shot("connecting")
        items = self.menu(3)
        check(items == ["Open", "Disconnect", "Exit"], "the tray menu while connecting: %s" % items)
        check(self.engine(report("connected")) == "ok", "the engine took no status report")
        self.tunnel_up()
        # The tunnel up opens the detail screen; back to the row and its switch.
        do_action(self.app.wait_for("Back", "push button"), "Press")
        self.app.wait_gone("Back", "push button")
        tip = self.wait_tooltip(lambda t: "Connected" in t)
        check(NAME in tip and ADDRESS in tip, "the tooltip while connected: %r" % tip)
        self.tray_shot("connected")
        up = self.notifications.wait_for("%s is connected" % NAME)
        check(ADDRESS in up["body"], "the tunnel coming up was notified as %r" % up["body"])
        items = self.menu(1)
        check(items == ["Open", "Disconnect", "Exit"], "the tray menu while connected: %s" % items)
        return up

    def disconnect_from_tray(self):
        sent = len(self.notifications.sent)
        menu = tray_menu(self.app, 3)
        item = next((menu.getChildAtIndex(i) for i in range(menu.childCount)
                     if menu.getChildAtIndex(i).name == "Disconnect"), None)
        check(item is not None, "no Disconnect in the tray menu: %s" % menu_items(menu))
        do_action(item, "Press")
        wait_until("the engine to be asked to disconnect (calls: %s)" % self.engine_calls(),
                   lambda: "vpnDisconnect" in self.engine_calls())
        wait_until("the switch of %r to go off" % NAME, lambda: not checked(self.app.find("Connect " + NAME)))
        self.wait_tooltip(lambda t: "Not connected" in t)
        time.sleep(1.0)
        check(len(self.notifications.sent) == sent,
              "a disconnect the user asked for was notified: %s" % self.notifications.sent[sent:])

    def reconnect(self):
        """The engine reconnecting and back: the tray shows it, and the return is notified."""
        check(self.engine(report("reconnecting")) == "ok", "the engine took no status report")
        self.wait_tooltip(lambda t: "Reconnecting" in t)
        check(self.engine(report("connected")) == "ok", "the engine took no status report")
        self.notifications.wait_for("%s is connected again" % NAME, 20)
        self.wait_tooltip(lambda t: "Connected" in t)

    def dropped_and_click(self):
        self.connecting_and_up()
        check(self.engine("finish " + REASON) == "1", "the engine had no connect to end")
        dropped = self.notifications.wait_for("%s was disconnected" % NAME)
        check(dropped["body"] == REASON, "the drop was notified with %r" % dropped["body"])
        wait_until("the switch of %r to go off" % NAME, lambda: not checked(self.app.find("Connect " + NAME)))
        # A click on the notification brings the minimised window back, drawn as it was (while
        # minimised the window gave its scene graph and graphics context back).
        before = self.settled_pixels()
        run("xdotool", "windowminimize", self.app.window)
        wait_until("the window to be minimised", lambda: not self.viewable())
        time.sleep(1.5)
        self.notifications.click(dropped)
        wait_until("the window to come back", self.viewable)
        wait_until("the window to be drawn as before minimising", lambda: self.window_pixels() == before, 10)

    def failed_connect(self):
        """A connect refused before its tunnel came up is notified as one that could not be made,
        with its reason; it never was connected, so nothing says it was disconnected."""
        sent = len(self.notifications.sent)
        self.connect()
        self.wait_tooltip(lambda t: "Connecting" in t)
        wait_until("the engine to end the connect", lambda: self.engine("finish " + REFUSED) == "1")
        failed = self.notifications.wait_for("%s could not connect" % NAME)
        check(failed["body"] == REFUSED, "the failed connect was notified with %r" % failed["body"])
        wait_until("the switch of %r to go off" % NAME, lambda: not checked(self.app.find("Connect " + NAME)))
        time.sleep(0.5)
        news = [n["summary"] for n in self.notifications.sent[sent:]]
        check(news == ["%s could not connect" % NAME], "notified for the failed connect: %s" % news)

    def long_message_on_detail(self):
        """A long closing message is read whole in the detail header (its accessible text, and a
        label tall enough for all its lines), and "Copy message" puts it on the clipboard."""
        self.connect()
        self.wait_tooltip(lambda t: "Connecting" in t)
        wait_until("the engine to end the connect", lambda: self.engine("finish " + LONG) == "1")
        wait_until("the switch of %r to go off" % NAME, lambda: not checked(self.app.find("Connect " + NAME)))
        do_action(self.app.wait_for(NAME, "list item"), "Press")
        self.app.wait_for("Back", "push button")
        line = self.app.wait_for("Connection")
        wait_until("the header to read the message (it reads %r)" % line.description,
                   lambda: self.app.find("Connection").description == LONG)
        # 13-pixel text: three lines are under 60 pixels; the whole message takes more than five.
        height = line.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).height
        check(height > 5 * 15, "the header's message is %d pixels high: not all of its lines show" % height)
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_tray-detail-long-message.png"))
        do_action(self.app.wait_for("Copy message", "push button"), "Press")
        wait_until("the clipboard to hold the message", lambda: self.clipboard() == LONG, 10)

    def rename_shows_in_tooltip(self):
        """A rename on the detail screen shows in the tray's tooltip at once."""
        self.wait_tooltip(lambda t: NAME in t)
        row = self.app.wait_for("Name", "list item")
        do_action(row, "Press")
        field = self.app.wait_for("Name", "text")
        field.queryComponent().grabFocus()
        wait_until("the Name field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        key("ctrl+a")
        type_text(RENAMED)
        wait_until("the Name field to read %r" % RENAMED, lambda: text_of(field) == RENAMED)
        do_action(self.app.wait_for("OK", "push button"), "Press")
        self.app.wait_gone("Name", "text")
        tip = self.wait_tooltip(lambda t: RENAMED in t, 5)
        check(NAME + ":" not in tip, "the tooltip still names %r: %r" % (NAME, tip))

    def clipboard(self):
        return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                              timeout=10).stdout

    def settled_pixels(self):
        """The window's colours once they stay the same for a second (the drop's message bar
        goes after a few seconds)."""
        last = self.window_pixels()
        for _ in range(20):
            time.sleep(1.0)
            now = self.window_pixels()
            if now == last:
                return now
            last = now
        raise Failure("the window kept changing: %s" % last)

    def window_pixels(self):
        """Colours at a few places of the window: the toolbar, the first row's logo and name,
        the page below the rows."""
        tmp = os.path.join(tempfile.gettempdir(), "atspi-tray-probe-%d.png" % os.getpid())
        run("import", "-window", self.app.window, tmp)
        spots = [(12, 12), (36, 80), (120, 80), (20, 640)]
        value = run("convert", tmp, "-format", " ".join("%%[pixel:p{%d,%d}]" % xy for xy in spots), "info:")
        os.unlink(tmp)
        return value

    def viewable(self):
        return "IsViewable" in run("xwininfo", "-id", self.app.window)

    def run(self):
        try:
            self.portal = Portal(2)
            self.notifications = NotificationServer()
            self.start()
            self.create_passcode_and_unlock()
            self.add_profile()
            self.off()
            self.connecting_and_up()
            self.reconnect()
            self.disconnect_from_tray()
            self.dropped_and_click()
            self.failed_connect()
            self.long_message_on_detail()
            self.rename_shows_in_tooltip()
            print("PASS: atspi_tray")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install, os.path.join(self.args.screenshots, "atspi_tray-failure.png"))
            return 1
        finally:
            if self.app:
                self.app.stop()
            if self.notifications:
                self.notifications.stop()
            if self.portal:
                self.portal.stop()
            self.install.remove()


def main():
    return TrayTest(parse_arguments("The tray's icon, tooltip and menu and the notifications, over AT-SPI")).run()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""One profile's way from new to edited, as a screen-reader user goes it on the real executable
(copied away from build/lib, so it opens the test engine): set a passcode on the drawer's keypad and
unlock, add it from its URL, connect it with its switch, open its detail screen (the traffic
chart is there while connected), change its username in the edit dialog, go back, and after a
restart find the app locked and, once unlocked, the username stored. Then change its group and
kill the process at once (SIGKILL, no leaving, no exit): the next start has the group too.

Driven over AT-SPI (names, Press, Toggle, focus) plus the keyboard for typing and Escape. Runs
inside scripts/private-session.sh, scripts/headless-display.sh and
scripts/accessibility-bus.sh (see tests/desktop/CMakeLists.txt). Saves light screenshots of the
detail screen into the screenshots folder.

    atspi_journey.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import os
import sys

import pyatspi

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from atspi_support import (App, Portal, TestInstall, check, checked, do_action, parse_arguments,
                           report_failure, run, text_of, type_text, wait_until, key)

URL = "https://vpn.example.com:8443/x"
NAME = "vpn.example.com"
PASSCODE = "1234"
USERNAME = "ann"
GROUP = "staff"
CHART = "Traffic of the last two minutes"
NO_TRAY = "No tray found: closing the window exits."


class JourneyTest:
    def __init__(self, args):
        self.args = args
        self.install = TestInstall(args.executable, args.engine_dir, "atspi-journey.")
        self.app = None
        self.portal = None

    def shot(self, what):
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_journey-%s-light.png" % what))

    def start(self):
        self.app = App(self.install.executable, self.install.env, self.install.log)

    def engine_calls(self):
        try:
            with open(os.path.join(self.install.tmp, "engine.log")) as f:
                return [line.split(" ", 1)[0] for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    # --- steps ---------------------------------------------------------------------------------

    def add_profile(self):
        app = self.app
        check(app.rows() == [], "rows on a first start: %s" % app.rows())
        do_action(app.wait_for("Add profile"), "Press")
        app.wait_for("New Profile")
        field = app.wait_for("URL", "text")
        field.queryComponent().grabFocus()
        wait_until("the URL field to take the focus",
                   lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        type_text(URL)
        wait_until("the URL field to read %r" % URL, lambda: text_of(field) == URL)
        do_action(app.wait_for("OK"), "Press")
        app.wait_gone("New Profile")
        wait_until("the row %r (rows: %s)" % (NAME, app.rows()), lambda: app.rows() == [NAME])

    def keypad(self, code):
        for digit in code:
            do_action(self.app.wait_for(digit, "push button"), "Press")

    def title(self, text):
        return self.app.wait_for(text, "label")

    def unlock(self):
        """The unlock dialog is up: the passcode on the keypad closes it."""
        self.title("Unlock to Connect VPN")
        self.keypad(PASSCODE)
        self.app.wait_gone("Unlock to Connect VPN", "label")

    def create_passcode_and_unlock(self):
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        app.wait_for("Privacy")
        self.title("New Passcode")
        self.keypad(PASSCODE)
        self.title("Confirm New Passcode")
        self.keypad(PASSCODE)
        self.unlock()
        self.app.close_drawer()

    def connect(self):
        app = self.app
        switch = app.wait_for("Connect " + NAME)
        check(not checked(switch), "the switch of %r is on before any connect" % NAME)
        do_action(switch, "Toggle")
        wait_until("the switch of %r to show on" % NAME, lambda: checked(app.find("Connect " + NAME)))
        wait_until("the engine to be asked to connect (calls: %s)" % self.engine_calls(),
                   lambda: "vpnConnect" in self.engine_calls())
        check(checked(app.find("Connect " + NAME)), "the switch of %r went off again" % NAME)

    def open_detail(self):
        """Press on the row while unlocked: the profile's detail screen."""
        app = self.app
        do_action(app.wait_for(NAME, "list item"), "Press")
        app.wait_for("Back", "push button")
        # The title (a heading to Qt) reads as a label over AT-SPI.
        app.wait_for(NAME, "label")
        # Below the traffic chart of a connected profile the Account rows start under the fold:
        # Tab scrolls them into view.
        app.wait_for("Gateway", "list item")
        if app.find("Username", "list item") is None:
            app.tab_to("Username")

    def chart_while_connected(self):
        chart = self.app.wait_for(CHART)
        # The test engine reports no traffic: every figure is zero.
        summary = "Last second: 0 B sent, 0 B received. Total: 0 B sent, 0 B received."
        wait_until("the chart to describe %r (it reads %r)" % (summary, chart.description),
                   lambda: self.app.find(CHART).description == summary)
        # The totals are read out each on its own.
        for total in ("Sent: 0 B", "Received: 0 B"):
            self.app.wait_for(total, "label")
        self.shot("detail")

    def edit_row(self, title, text, shot=None):
        """Types `text` into the row's edit dialog and presses OK; the row then reads it."""
        app = self.app
        row = app.wait_for(title, "list item")
        check(row.description == "", "%s of a new profile reads %r" % (title, row.description))
        do_action(row, "Press")
        field = app.wait_for(title, "text")
        app.wait_for("CANCEL", "push button")
        field.queryComponent().grabFocus()
        wait_until("the %s field to take the focus" % title,
                   lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        type_text(text)
        wait_until("the %s field to read %r (it reads %r)" % (title, text, text_of(field)),
                   lambda: text_of(field) == text)
        if shot:
            self.shot(shot)
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone(title, "text")
        wait_until("the %s row to read %r (it reads %r)"
                   % (title, text, app.find(title, "list item").description),
                   lambda: app.find(title, "list item").description == text)

    def edit_username(self):
        self.edit_row("Username", USERNAME, shot="edit")
        self.shot("edited")

    def tab_to_group(self):
        """Group lies below the fold: Tab brings it into view (and into the tree)."""
        return self.app.tab_to("Group")

    def edit_then_kill(self):
        """A confirmed edit is stored at once: a kill right after it, on the detail screen, keeps it."""
        self.tab_to_group()
        self.edit_row("Group", GROUP)
        self.app.process.kill()
        self.app.process.wait()
        self.start()
        app = self.app
        wait_until("the row %r after a kill (rows: %s)" % (NAME, app.rows()), lambda: app.rows() == [NAME])
        do_action(app.wait_for("Menu"), "Press")
        self.unlock()
        self.app.close_drawer()
        self.open_detail()
        self.tab_to_group()
        wait_until("the stored Group %r after a kill (it reads %r)"
                   % (GROUP, app.find("Group", "list item").description),
                   lambda: app.find("Group", "list item").description == GROUP)
        self.shot("killed")

    def certificate_row(self):
        """The User Cert row opens its own dialog: choose a file, or remove the certificate."""
        app = self.app
        do_action(app.tab_to("User Cert"), "Press")
        app.wait_for("User Cert", "dialog")
        app.wait_for("CHOOSE FILE", "push button")
        app.wait_for("REMOVE CERTIFICATE", "push button")
        self.shot("certificate")
        key("Escape")
        app.wait_gone("CHOOSE FILE", "push button")

    def back_home(self):
        app = self.app
        do_action(app.wait_for("Back", "push button"), "Press")
        app.wait_gone("Back", "push button")
        wait_until("the home screen's row %r (rows: %s)" % (NAME, app.rows()), lambda: app.rows() == [NAME])
        check(checked(app.find("Connect " + NAME)), "the switch of %r is off after the detail screen" % NAME)

    def after_restart(self):
        self.app.stop()
        self.start()
        app = self.app
        wait_until("the row %r after a restart (rows: %s)" % (NAME, app.rows()), lambda: app.rows() == [NAME])
        # Locked again: Press on the row leads to the drawer's unlock dialog, not the profile.
        do_action(app.wait_for(NAME, "list item"), "Press")
        app.wait_for("Privacy")
        self.title("Unlock to Connect VPN")
        check(app.find("Back", "push button") is None, "the detail screen opened while locked")
        self.unlock()
        self.app.close_drawer()
        self.open_detail()
        wait_until("the stored Username %r (it reads %r)"
                   % (USERNAME, app.find("Username", "list item").description),
                   lambda: app.find("Username", "list item").description == USERNAME)
        self.shot("restarted")

    def no_tray(self):
        """Without a tray host the window says so, and the drawer has "Exit"."""
        app = self.app
        app.wait_for(NO_TRAY)
        do_action(app.wait_for("Menu"), "Press")
        app.wait_for("Exit", "list item")
        self.shot("drawer-exit")
        self.app.close_drawer()

    def close_without_tray(self):
        """Closing the window ends the running connection and the application (status 0)."""
        app = self.app
        do_action(app.wait_for("Back", "push button"), "Press")
        app.wait_gone("Back", "push button")
        self.no_tray()
        connects = self.engine_calls().count("vpnConnect")
        do_action(app.wait_for("Connect " + NAME), "Toggle")
        wait_until("the engine to be asked to connect again (calls: %s)" % self.engine_calls(),
                   lambda: self.engine_calls().count("vpnConnect") > connects)
        # As the window manager's close button does: WM_DELETE_WINDOW through _NET_CLOSE_WINDOW.
        run("wmctrl", "-i", "-c", app.window)
        status = app.wait_ended(10)
        check(status == 0, "closing the window ended the application with status %s" % status)
        calls = self.engine_calls()
        last_connect = len(calls) - 1 - calls[::-1].index("vpnConnect")
        check("vpnDisconnect" in calls[last_connect:],
              "the connection was not ended before the application: %s" % calls)

    def run(self):
        try:
            self.portal = Portal(2)  # the desktop prefers light
            self.start()
            wait_until("the light theme", lambda: self.app.background_lightness() > 200)
            # Adding a profile is an action on profiles: the lock comes first.
            self.create_passcode_and_unlock()
            self.add_profile()
            self.connect()
            self.open_detail()
            self.chart_while_connected()
            self.edit_username()
            self.back_home()
            self.after_restart()
            self.edit_then_kill()
            self.certificate_row()
            self.close_without_tray()
            print("PASS: atspi_journey")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install,
                           os.path.join(self.args.screenshots, "atspi_journey-failure.png"))
            return 1
        finally:
            if self.app:
                self.app.stop()
            if self.portal:
                self.portal.stop()
            self.install.remove()


def main():
    return JourneyTest(parse_arguments("A profile's way from new to edited, over AT-SPI")).run()


if __name__ == "__main__":
    sys.exit(main())

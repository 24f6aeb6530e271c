#!/usr/bin/python3
"""The home screen as a screen-reader user meets it: the real executable, driven only over
AT-SPI (names, Press, Toggle, focus) plus the keyboard for typing and for keys a screen-reader
user presses (the Menu key, Escape). Runs inside scripts/private-session.sh,
scripts/headless-display.sh and scripts/accessibility-bus.sh (see tests/desktop/CMakeLists.txt).

The executable is copied to a folder with nothing at ../lib, so it opens the test engine that
LD_LIBRARY_PATH names instead of the real one: no root, no tun device.

A light pass and a dark pass (a fake desktop portal answers the colour scheme) each save window
screenshots: the home screen with three profiles, the New Profile dialog with a URL typed, the
status sheet, a row focused with the Down key, and a connection that the test engine keeps
logging in, on the home screen and on the profile's detail screen, where "Disconnect" ends it.

    atspi_home.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import os
import sys

import pyatspi

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from atspi_support import (App, Failure, Portal, TestInstall, check, checked, do_action, has_action,
                           key, parse_arguments, report_failure, text_of, type_text, wait_until)


class HomeScreenTest:
    # (URL typed, name the dialog derives). The first is the one every step uses.
    PROFILES = [
        ("https://vpn.example.com:8443/x", "vpn.example.com"),
        ("https://gw2.example.org/ssl", "gw2.example.org"),
        ("office.example.net", "office.example.net"),
    ]

    def __init__(self, args):
        self.args = args
        self.install = TestInstall(args.executable, args.engine_dir, "atspi-home.")
        self.executable = self.install.executable
        self.env = self.install.env
        self.log = self.install.log
        self.app = None
        self.portal = None
        self.portal_scheme = None

    def shot(self, theme, what):
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_home-%s-%s.png" % (what, theme)))

    def start(self, scheme):
        if self.portal_scheme != scheme:
            if self.portal:
                self.portal.stop()
            self.portal = Portal(scheme)
            self.portal_scheme = scheme
        self.app = App(self.executable, self.env, self.log)

    def restart(self):
        # SIGTERM ends it as "Exit" does: writes already queued (a delete just made) reach the
        # store, and the status is 0.
        status = self.app.stop()
        check(status == 0, "SIGTERM ended the application with status %r" % status)
        self.app = App(self.executable, self.env, self.log)
        self.dismiss_no_tray_notice()

    NO_TRAY = "No tray found: closing the window exits."

    def dismiss_no_tray_notice(self, theme=None):
        """The display has no tray host: the window says so in a line at its top, which its
        Dismiss button takes away."""
        app = self.app
        app.wait_for(self.NO_TRAY)
        if theme:
            self.shot(theme, "no-tray")
        do_action(app.wait_for("Dismiss", "push button"), "Press")
        app.wait_gone(self.NO_TRAY)

    def close(self):
        if self.app:
            self.app.stop()
        if self.portal:
            self.portal.stop()

    # --- steps ---------------------------------------------------------------------------------

    def open_new_profile_dialog_and_type(self, url):
        app = self.app
        do_action(app.wait_for("Add profile"), "Press")
        app.wait_for("New Profile")
        field = app.wait_for("URL")
        field.queryComponent().grabFocus()
        wait_until("the URL field to take the focus",
                   lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        type_text(url)
        wait_until("the URL field to read %r" % url, lambda: text_of(field) == url)

    def add_profile(self, url, name, theme=None):
        app = self.app
        before = app.rows()
        self.open_new_profile_dialog_and_type(url)
        name_field = app.find("Name")
        wait_until("Name to read %r (it reads %r)" % (name, text_of(name_field)),
                   lambda: text_of(name_field) == name)
        if theme:
            self.shot(theme, "new-profile")
        do_action(app.wait_for("OK"), "Press")
        app.wait_gone("New Profile")
        wait_until("a row named %r (rows: %s)" % (name, app.rows()), lambda: app.rows() == before + [name])

    PASSCODE = "1234"

    def unlock(self, first=False):
        """Sets the passcode on a first start, unlocks through the drawer's keypad and closes the
        drawer (opening a profile and connecting wait for the lock)."""
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        if first:
            app.wait_for("New Passcode", "label")
            self.keypad(self.PASSCODE)
            app.wait_for("Confirm New Passcode", "label")
            self.keypad(self.PASSCODE)
        app.wait_for("Unlock to Connect VPN", "label")
        self.keypad(self.PASSCODE)
        app.wait_gone("Unlock to Connect VPN", "label")
        self.app.close_drawer()

    def about_box(self):
        """The drawer's "About" row opens the about box with the application's one version."""
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        do_action(app.wait_for("About"), "Press")
        app.wait_for("About Tessaway")
        app.wait_for("1.0.0", "label")
        key("Escape")
        app.wait_gone("About Tessaway")
        app.close_drawer()

    def keypad(self, code):
        for digit in code:
            do_action(self.app.wait_for(digit, "push button"), "Press")

    def focus(self, name):
        """Gives the named object the keyboard focus, as a screen reader's "focus" does."""
        acc = self.app.wait_for(name)
        acc.queryComponent().grabFocus()
        wait_until("%r to take the focus" % name, lambda: self.app.focused() == name)

    def open_row_menu(self, name, keys="Menu"):
        self.focus(name)
        key(keys)
        return self.app.wait_for("Status")

    def status_sheet(self, name, theme=None):
        app = self.app
        do_action(self.open_row_menu(name), "Press")
        # Not connected: the engine's answer is an empty object, shown as it is.
        app.wait_for("{}")
        app.wait_for("Status of " + name, "dialog")
        if theme:
            self.shot(theme, "status")
        key("Escape")
        app.wait_gone("{}")

    def connecting(self, name, theme):
        """The switch on: the test engine never confirms the tunnel, so the row and the detail
        screen say "Connecting…" until "Disconnect" on the detail screen ends it."""
        app = self.app
        row = app.wait_for(name, "list item")
        do_action(app.wait_for("Connect " + name), "Toggle")
        wait_until("the row of %r to say it is connecting (it reads %r)" % (name, row.description),
                   lambda: row.description == "Connecting…")
        check(checked(app.find("Connect " + name)), "the switch of %r is off while connecting" % name)
        self.shot(theme, "home-connecting")
        do_action(row, "Press")
        line = app.wait_for("Connection", "label")
        check(line.description == "Connecting…", "the detail screen's line reads %r" % line.description)
        self.shot(theme, "detail-connecting")
        do_action(app.wait_for("Disconnect", "push button"), "Press")
        app.wait_gone("Disconnect", "push button")
        do_action(app.wait_for("Back", "push button"), "Press")
        app.wait_gone("Back", "push button")
        row = app.wait_for(name, "list item")
        wait_until("the row of %r to say nothing (it reads %r)" % (name, row.description),
                   lambda: row.description == "")
        check(not checked(app.find("Connect " + name)), "the switch of %r is on after Disconnect" % name)

    def light_pass(self):
        theme = "light"
        self.start(2)
        app = self.app
        wait_until("the light theme", lambda: app.background_lightness() > 200)
        self.dismiss_no_tray_notice(theme)
        # The empty home screen: both title-bar buttons, no rows.
        for name in ("Menu", "Add profile"):
            check(has_action(app.wait_for(name), "Press"), "%r cannot be pressed" % name)
        check(app.rows() == [], "rows on an empty home screen: %s" % app.rows())
        app.wait_for("No profiles yet. Add one with +", "label")
        self.shot(theme, "empty")

        # A profile from its URL, once unlocked; the name follows the URL.
        self.unlock(first=True)
        url, name = self.PROFILES[0]
        self.add_profile(url, name, theme)
        self.about_box()

        # Kept in the store: a new start lists it.
        self.restart()
        app = self.app
        wait_until("the row %r after a restart" % name, lambda: app.rows() == [name])

        # Locked after start: the menu button, opening the row and its switch, by screen
        # reader or keyboard, all lead to the drawer (the lock's way out); the switch stays off.
        switch_name = "Connect " + name
        check(not checked(app.wait_for(switch_name)), "the switch of %r is on before any connect" % name)
        ways = [
            ("Press on Menu", lambda: do_action(app.wait_for("Menu"), "Press")),
            ("Press on the row", lambda: do_action(app.wait_for(name), "Press")),
            ("Toggle on the switch", lambda: do_action(app.wait_for(switch_name), "Toggle")),
            ("Enter on the row", lambda: (self.focus(name), key("Return"))),
            ("Space on the row", lambda: (self.focus(name), key("space"))),
        ]
        for way, act in ways:
            act()
            # The locked drawer asks for a passcode at once: first Escape dismisses the lock
            # dialog (the app stays locked), the second closes the drawer.
            try:
                app.wait_for("Privacy")
                app.wait_for("Unlock to Connect VPN", "label")
                # The drawer and the lock dialog are named for screen readers.
                app.wait_for("Settings", "dialog")
                app.wait_for("Unlock to Connect VPN", "dialog")
            except Failure as e:
                raise Failure("%s: %s" % (way, e))
            check(not checked(app.find(switch_name)), "%s turned the switch on" % way)
            key("Escape")
            app.wait_gone("Unlock to Connect VPN", "label")
            self.app.close_drawer()
            check(not checked(app.find(switch_name)), "%s turned the switch on" % way)

        # Its status through the row's menu; Escape closes the sheet.
        self.unlock()
        self.status_sheet(name, theme)

        for url, other in self.PROFILES[1:]:
            self.add_profile(url, other)
        self.shot(theme, "home")

        # Tab from Menu visits every control of the screen once, rows top to bottom, and
        # comes round to Menu.
        names = [n for _, n in self.PROFILES]
        self.focus("Menu")
        visited = []
        for _ in range(len(names) + 2):
            before = app.focused()
            key("Tab")
            visited.append(wait_until("Tab to move the focus from %r" % before,
                                      lambda: app.focused() if app.focused() != before else None))
        check(visited == ["Add profile"] + names + ["Menu"], "Tab visited %s" % visited)
        self.arrow_focus(theme)
        self.connecting(names[0], theme)

    def arrow_focus(self, theme):
        """Down moves the focus to the next row, which is drawn highlighted (screenshot)."""
        names = [n for _, n in self.PROFILES]
        self.focus(names[0])
        key("Down")
        wait_until("Down to focus %r (focused: %r)" % (names[1], self.app.focused()),
                   lambda: self.app.focused() == names[1])
        self.shot(theme, "arrow-focus")

    def dark_pass(self):
        theme = "dark"
        self.app.stop()
        self.start(1)
        app = self.app
        names = [name for _, name in self.PROFILES]
        wait_until("the three rows", lambda: app.rows() == names)
        wait_until("the dark theme", lambda: app.background_lightness() < 80)
        self.dismiss_no_tray_notice(theme)
        self.shot(theme, "home")
        self.unlock()
        self.connecting(names[1], theme)

        # The dialog with a URL typed; Escape adds nothing.
        url, name = self.PROFILES[0]
        self.open_new_profile_dialog_and_type(url)
        self.shot(theme, "new-profile")
        key("Escape")
        app.wait_gone("New Profile")
        check(app.rows() == names, "Escape in New Profile changed the rows: %s" % app.rows())

        self.status_sheet(name, theme)
        self.arrow_focus(theme)

        # Delete every profile through its row's menu (Shift+F10 this time).
        for name in names:
            self.open_row_menu(name, "shift+F10")
            do_action(app.wait_for("Delete"), "Press")
            wait_until("the row %r to go (rows: %s)" % (name, app.rows()), lambda: name not in app.rows())
        check(app.rows() == [], "rows left after deleting all: %s" % app.rows())

        # Gone from the store too: a new start lists nothing. The store is read before the
        # window is built, so the rows that come with the window are all there are.
        self.restart()
        app = self.app
        app.wait_for("PROFILES")
        check(app.rows() == [], "rows after a restart: %s" % app.rows())

    def run(self):
        try:
            self.light_pass()
            self.dark_pass()
            print("PASS: atspi_home")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install,
                           os.path.join(self.args.screenshots, "atspi_home-failure.png"))
            return 1
        finally:
            self.close()
            self.install.remove()

def main():
    return HomeScreenTest(parse_arguments("The home screen over AT-SPI")).run()

if __name__ == "__main__":
    sys.exit(main())

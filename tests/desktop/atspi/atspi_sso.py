#!/usr/bin/python3
"""A login that continues in the user's browser, as a screen-reader user meets it: the real
executable with the test engine, whose connection stays logging in. The engine's call
com.brannox.demo.vpn.openLoginPage (sent here with gdbus, as the real engine sends it) has the
application open the address through the desktop portal (a fake of the test's own that notes
what it was asked to open); the home screen then says "Continue the login in your browser",
read as an alert, with a Cancel button that a screen reader can press. Cancel ends the
connection: the switch goes off and the row says why. An address that is not https is refused:
nothing opens and nothing shows. Light and dark screenshots of the message go into the
screenshots folder.

    atspi_sso.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import pyatspi

from atspi_support import (App, Portal, TestInstall, check, checked, do_action, has_action, parse_arguments,
                           report_failure, text_of, type_text, wait_until)

URL = "https://vpn.example.com/sso"
NAME = "vpn.example.com"
PAGE = "https://idp.example.com/saml2/login?SAMLRequest=abc"
MESSAGE = "Continue the login in your browser"
CANCELLED = "The login in the browser was cancelled."
PASSCODE = "1234"


def open_login_page(address):
    """The engine's call; returns the error's text, or "" when the application opened it."""
    done = subprocess.run(["gdbus", "call", "--session", "--dest", "com.brannox.demo", "--object-path",
                           "/com/brannox/demo/vpn", "--method", "com.brannox.demo.vpn.openLoginPage",
                           "{'address': <'%s'>}" % address], capture_output=True, text=True, timeout=15)
    return "" if done.returncode == 0 else done.stderr.strip()


class SsoTest:
    def __init__(self, args):
        self.args = args
        self.install = TestInstall(args.executable, args.engine_dir, "atspi-sso.")
        self.opened = os.path.join(self.install.tmp, "opened")
        self.app = None
        self.portal = None

    def shot(self, theme, what):
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_sso-%s-%s.png" % (what, theme)))

    def opened_pages(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def start(self, scheme):
        if self.portal:
            self.portal.stop()
        self.portal = Portal(scheme, self.opened)
        self.app = App(self.install.executable, self.install.env, self.install.log)
        app = self.app
        app.wait_for("No tray found: closing the window exits.")
        do_action(app.wait_for("Dismiss", "push button"), "Press")

    def unlock(self, first):
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        for label in (["New Passcode", "Confirm New Passcode"] if first else []) + ["Unlock to Connect VPN"]:
            app.wait_for(label, "label")
            for digit in PASSCODE:
                do_action(app.wait_for(digit, "push button"), "Press")
        app.wait_gone("Unlock to Connect VPN", "label")
        app.close_drawer()

    def add_profile(self):
        app = self.app
        do_action(app.wait_for("Add profile"), "Press")
        field = app.wait_for("URL")
        field.queryComponent().grabFocus()
        wait_until("the URL field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        type_text(URL)
        wait_until("the URL field to read the address", lambda: text_of(field) == URL)
        do_action(app.wait_for("OK"), "Press")
        wait_until("the row %r" % NAME, lambda: app.rows() == [NAME])

    def login_in_browser(self, theme):
        app = self.app
        row = app.wait_for(NAME, "list item")
        do_action(app.wait_for("Connect " + NAME), "Toggle")
        wait_until("the row to say it is connecting (it reads %r)" % row.description,
                   lambda: row.description == "Connecting…")

        # Not https: refused with the reason, nothing opened, nothing shown.
        error = open_login_page("file:///etc/passwd")
        check("not an https address" in error, "file: was not refused: %r" % error)
        check(self.opened_pages() == [], "something was opened: %s" % self.opened_pages())
        check(app.find(MESSAGE) is None, "the message shows for a refused address")

        check(open_login_page(PAGE) == "", "the login page was not opened")
        wait_until("the portal to be asked to open the page", lambda: self.opened_pages() == [PAGE])
        app.wait_for(MESSAGE, "alert")
        cancel = app.wait_for("Cancel", "push button")
        check(has_action(cancel, "Press"), "Cancel cannot be pressed")
        check(checked(app.find("Connect " + NAME)), "the switch went off while the browser has the login")
        time.sleep(0.5)  # the bar's elevation drawn
        self.shot(theme, "continue-in-browser")

        do_action(cancel, "Press")
        app.wait_gone(MESSAGE)
        wait_until("the switch to go off", lambda: not checked(app.find("Connect " + NAME)))
        row = app.wait_for(NAME, "list item")
        wait_until("the row to say the login was cancelled (it reads %r)" % row.description,
                   lambda: CANCELLED in row.description)
        self.shot(theme, "cancelled")
        with open(self.opened, "w"):
            pass

    def run(self):
        try:
            self.start(2)
            self.unlock(first=True)
            self.add_profile()
            self.login_in_browser("light")
            self.app.stop()
            self.start(1)
            self.unlock(first=False)
            self.login_in_browser("dark")
            print("PASS: atspi_sso")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install, os.path.join(self.args.screenshots, "atspi_sso-failure.png"))
            return 1
        finally:
            if self.app:
                self.app.stop()
            if self.portal:
                self.portal.stop()
            self.install.remove()


if __name__ == "__main__":
    sys.exit(SsoTest(parse_arguments("A login in the browser over AT-SPI")).run())

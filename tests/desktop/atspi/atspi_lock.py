#!/usr/bin/python3
"""The privacy lock and the profile's secrets on the real executable (copied away from build/lib, so
it opens the test engine), as a screen-reader user meets them:

- the password's edit dialog, a dialog named "Edit Password", opens empty (its accessible text is
  empty) for a profile with a stored password; OK on the empty field keeps the stored password and
  a typed one replaces it (both seen in the connect request the engine gets); while a password or
  a token secret is typed into the open dialog, the field reads one bullet per character and no
  name, description or text in the accessible tree holds what was typed;
- while locked, opening a profile and connecting it lead to the lock dialog and do nothing else,
  while adding a profile, its status, "Disconnect" and "Delete" work with no unlock; a
  "statusChanged" with connected true sent over the session bus
  does not show the detail screen; the unlock does, as the tunnel is still up;
- a soft token's secret, typed into the Token row's dialog, makes the row read "Set" and is nowhere
  in the accessible tree afterwards (nor in the dialog when it opens again); the profile's
  protocol is chosen from the Protocol row's menu; both reach the engine's connect request, and
  with the OTP switch on no one-time password is asked for;
- five wrong passcodes earn a wait, counted down on the lock dialog with its keys disabled, that a
  restart of the application does not end.

Driven over AT-SPI (names, Press, Toggle, focus) plus the keyboard; runs inside
scripts/private-session.sh, scripts/headless-display.sh and scripts/accessibility-bus.sh (see
tests/desktop/CMakeLists.txt). Saves light and dark screenshots of the lock dialog's wait, and of
the detail screen with its Protocol and Token rows and the protocol menu, and of the open password
dialog, into the screenshots folder.

    atspi_lock.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import json
import os
import subprocess
import sys
import time

import pyatspi

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from atspi_support import (App, Failure, Portal, TestInstall, check, checked, descendants, do_action,
                           key, parse_arguments, report_failure, role_of, text_of, type_text, wait_until)

URL = "https://vpn.example.com:8443/x"
NAME = "vpn.example.com"
PASSCODE = "1234"
UNLOCK = "Unlock to Connect VPN"
WAIT_NOTICE = "Too many tries. Try again in 0:"
# A token secret of this test's own (base32), and the protocol chosen for the profile.
TOKEN = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
PROTOCOL = "Palo Alto Networks GlobalProtect"
BULLET = "\u2022"


class LockTest:
    def __init__(self, args):
        self.args = args
        self.install = TestInstall(args.executable, args.engine_dir, "atspi-lock.")
        self.app = None
        self.portal = None

    def shot(self, what):
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_lock-%s.png" % what))

    def start(self, scheme):
        if self.portal:
            self.portal.stop()
        self.portal = Portal(scheme)
        self.app = App(self.install.executable, self.install.env, self.install.log)

    def connect_requests(self):
        """The requests of the engine's vpnConnect calls so far, decoded."""
        try:
            with open(os.path.join(self.install.tmp, "engine.log")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(line.split(" ", 1)[1]) for line in lines if line.startswith("vpnConnect ")]

    # --- steps ---------------------------------------------------------------------------------

    def keypad(self, code):
        for digit in code:
            do_action(self.app.wait_for(digit, "push button"), "Press")

    def unlock_in_drawer(self):
        """The drawer's unlock dialog is up: the passcode closes it; the drawer stays."""
        self.app.wait_for(UNLOCK, "label")
        self.keypad(PASSCODE)
        self.app.wait_gone(UNLOCK, "label")

    def set_passcode(self):
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        app.wait_for("New Passcode", "label")
        self.keypad(PASSCODE)
        app.wait_for("Confirm New Passcode", "label")
        self.keypad(PASSCODE)
        self.unlock_in_drawer()
        self.app.close_drawer()

    def lock(self):
        """"Privacy" in the drawer locks; the dialog is dismissed and the drawer closed."""
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        do_action(app.wait_for("Privacy"), "Press")
        app.wait_for(UNLOCK, "label")
        key("Escape")
        app.wait_gone(UNLOCK, "label")
        self.app.close_drawer()

    def add_profile(self):
        app = self.app
        do_action(app.wait_for("Add profile"), "Press")
        field = app.wait_for("URL", "text")
        field.queryComponent().grabFocus()
        wait_until("the URL field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        type_text(URL)
        wait_until("the URL field to read %r" % URL, lambda: text_of(field) == URL)
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone("New Profile")
        wait_until("the row %r (rows: %s)" % (NAME, app.rows()), lambda: app.rows() == [NAME])

    def open_detail(self):
        do_action(self.app.wait_for(NAME, "list item"), "Press")
        self.app.wait_for("Back", "push button")

    def back_home(self):
        do_action(self.app.wait_for("Back", "push button"), "Press")
        self.app.wait_gone("Back", "push button")

    def password_dialog(self):
        """Opens the password's edit dialog, a dialog named after its row; returns its field
        once it has the focus."""
        app = self.app
        do_action(app.tab_to("Password"), "Press")
        app.wait_for("CANCEL", "push button")
        check(app.find("Edit Password", "dialog") is not None,
              "no dialog named 'Edit Password' (dialogs: %s)"
              % [a.name for a in descendants(app.root) if role_of(a) == "dialog"])
        field = app.wait_for("", "password text")
        wait_until("the password field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        return field

    def set_password(self, typed):
        app = self.app
        field = self.password_dialog()
        text = text_of(field)
        check(text == "", "the password dialog opened on the text %r, not empty" % text)
        if not typed:
            self.shot("password-kept-light")
        if typed:
            type_text(typed)
            wait_until("the password field to hold %d characters" % len(typed),
                       lambda: app.find("", "password text").queryText().characterCount == len(typed))
            self.masked_while_open(field, typed)
            self.shot("password-dialog-light")
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone("CANCEL", "push button")

    def switch(self):
        return self.app.wait_for("Connect " + NAME)

    def detail_row(self, title):
        """A detail-screen row: at hand when shown, else reached with Tab (which scrolls)."""
        if self.app.find(title, "list item") is not None:
            return self.app.wait_for(title, "list item")
        if title != "Token":
            return self.app.tab_to(title)
        # After the OTP row comes its switch, of the same name: tab_to cannot tell them apart.
        self.detail_row("Group").queryComponent().grabFocus()
        wait_until("'Group' to take the focus", lambda: self.app.focused() == "Group")
        for _ in range(4):
            key("Tab")
            time.sleep(0.3)
            if self.app.focused() == title:
                break
        check(self.app.focused() == title, "Tab from 'Group' never reached %r" % title)
        return self.app.wait_for(title, "list item")

    def secret_nowhere(self, secret=TOKEN):
        """No name, description or text in the accessible tree holds `secret`."""
        for acc in [self.app.root] + list(descendants(self.app.root)):
            texts = [acc.name or "", acc.description or ""]
            try:
                texts.append(text_of(acc))
            except NotImplementedError:
                pass
            for t in texts:
                check(secret not in t and secret.lower() not in t,
                      "the secret %r is readable on %s %r" % (secret, role_of(acc), acc.name))

    def masked_while_open(self, field, typed):
        """With `typed` in the open dialog's password field: the field reads one bullet per
        character, as a password edit, and nothing in the tree holds the typed text."""
        text = text_of(field)
        check(text == BULLET * len(typed), "the password field reads %r, not %d bullets" % (text, len(typed)))
        check(field.queryText().getText(0, -1) == text, "the password field's whole text differs from its characters")
        check(field.queryText().getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_LINE_START)[0] == text,
              "the password field's line is not its bullets")
        check(role_of(field) == "password text", "the password field is a %s" % role_of(field))
        self.secret_nowhere(typed)

    def token_dialog_field(self):
        app = self.app
        app.wait_for("Edit Token", "dialog")
        field = app.wait_for("", "password text")
        wait_until("the token field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        check(text_of(field) == "", "the token dialog opened on the text %r, not empty" % text_of(field))
        return field

    def bad_token_refused(self, theme):
        """In the open Token dialog: a secret the engine could not read shows what is wrong as an
        alert (never the typed text) and keeps OK off, Enter too; the field is left empty."""
        app = self.app
        bad = "hello world!!"
        type_text(bad)
        alert = wait_until("the token field's message", lambda: next(
            (a for a in descendants(app.find("Edit Token", "dialog")) if role_of(a) in ("alert", "label") and a.name), None))
        check("base32" in alert.name and "hello" not in alert.name and "world" not in alert.name,
              "the token field's message %r" % alert.name)
        ok = next(a for a in descendants(app.find("Edit Token", "dialog")) if role_of(a) == "push button" and a.name == "OK")
        # Qt 6.4 gives a disabled button no state of its own over AT-SPI: OK's Press and Enter
        # are tried instead, and the dialog stays.
        do_action(ok, "Press")
        key("Return")
        time.sleep(0.3)
        check(app.find("Edit Token", "dialog") is not None, "OK or Enter took a bad token secret")
        self.shot("token-bad-secret-" + theme)
        key("ctrl+a", "BackSpace")
        wait_until("the message to go", lambda: alert.name == "" or not alert.getState().contains(pyatspi.STATE_SHOWING))

    def set_token_and_protocol(self, theme):
        """On the detail screen: the OTP switch on, a token secret typed, GlobalProtect chosen."""
        app = self.app
        otp = self.detail_row("OTP")
        otp_switch = [a for a in descendants(otp) if role_of(a) in ("check box", "toggle button")] or [otp]
        if not checked(otp_switch[0]):
            do_action(otp_switch[0], "Toggle")
            wait_until("the OTP switch to show on", lambda: checked(otp_switch[0]))
        do_action(self.detail_row("Token"), "Press")
        self.token_dialog_field()
        self.bad_token_refused(theme)
        type_text(TOKEN)
        wait_until("the token field to hold %d characters" % len(TOKEN),
                   lambda: app.find("", "password text").queryText().characterCount == len(TOKEN))
        self.masked_while_open(app.find("", "password text"), TOKEN)
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone("Edit Token", "dialog")
        wait_until("the Token row to read Set", lambda: self.detail_row("Token").description == "Set")
        self.secret_nowhere()

        # Once set, the row offers a new secret (the dialog again opens empty) or its removal.
        do_action(self.detail_row("Token"), "Press")
        app.wait_for("REMOVE TOKEN", "push button")
        self.shot("token-row-dialog-" + theme)
        do_action(app.wait_for("NEW SECRET", "push button"), "Press")
        self.token_dialog_field()
        self.secret_nowhere()
        do_action(app.wait_for("CANCEL", "push button"), "Press")
        app.wait_gone("Edit Token", "dialog")

        do_action(self.detail_row("Protocol"), "Press")
        item = app.wait_for(PROTOCOL, "check menu item") if app.find(PROTOCOL, "check menu item") else app.wait_for(PROTOCOL)
        app.wait_for("Cisco AnyConnect or OpenConnect")
        self.shot("protocol-menu-" + theme)
        do_action(item, "Press")
        wait_until("the Protocol row to read %r" % PROTOCOL,
                   lambda: app.wait_for("Protocol", "list item").description == PROTOCOL)
        self.shot("detail-protocol-token-" + theme)

    def detail_in_dark(self):
        """The detail screen's new rows and the protocol menu in the dark theme, after a restart
        (the profile as stored)."""
        self.app.stop()
        self.start(1)
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        self.unlock_in_drawer()
        app.close_drawer()
        self.open_detail()
        wait_until("the dark theme", lambda: app.background_lightness() < 80)
        check(app.wait_for("Protocol", "list item").description == PROTOCOL, "the protocol was not kept")
        check(self.detail_row("Token").description == "Set", "the token was not kept")
        self.shot("detail-protocol-token-dark")
        do_action(self.detail_row("Protocol"), "Press")
        app.wait_for(PROTOCOL)
        self.shot("protocol-menu-dark")
        key("Escape")
        do_action(self.detail_row("Token"), "Press")
        do_action(app.wait_for("NEW SECRET", "push button"), "Press")
        self.token_dialog_field()
        self.bad_token_refused("dark")
        do_action(app.wait_for("CANCEL", "push button"), "Press")
        app.wait_gone("Edit Token", "dialog")
        self.secret_nowhere()
        # The password's dialog with a password typed, then left with CANCEL.
        self.password_dialog()
        type_text("d4rk")
        wait_until("the password field to hold 4 characters",
                   lambda: app.find("", "password text").queryText().characterCount == 4)
        self.masked_while_open(app.find("", "password text"), "d4rk")
        self.shot("password-dialog-dark")
        do_action(app.wait_for("CANCEL", "push button"), "Press")
        app.wait_gone("CANCEL", "push button")
        self.back_home()
        self.app.stop()
        self.start(2)
        do_action(self.app.wait_for("Menu"), "Press")
        self.unlock_in_drawer()
        self.app.close_drawer()

    def connect_with_password(self, expected):
        """Turns the switch on; the engine's request carries `expected` as the password."""
        before = len(self.connect_requests())
        do_action(self.switch(), "Toggle")
        requests = wait_until("a new vpnConnect", lambda: self.connect_requests()[before:])
        check(requests[-1].get("password") == expected,
              "the engine was asked to connect with the password %r, not %r" % (requests[-1].get("password"), expected))

    def disconnect(self):
        do_action(self.switch(), "Toggle")
        wait_until("the switch to show off", lambda: not checked(self.switch()))

    def row_menu(self, item, name=NAME):
        def act():
            row = self.app.wait_for(name, "list item")
            row.queryComponent().grabFocus()
            wait_until("the row to take the focus", lambda: self.app.focused() == name)
            key("Menu")
            do_action(self.app.wait_for(item), "Press")
        return act

    def locked_actions(self):
        """While locked, opening a profile and turning it on lead to the drawer's unlock dialog and
        do nothing else; adding a profile, its status, "Disconnect" and "Delete" work as they do
        unlocked, with no drawer and no unlock dialog."""
        app = self.app
        guarded = [
            ("Press on the row", lambda: do_action(app.wait_for(NAME, "list item"), "Press"),
             lambda: app.find("Back", "push button") is None),
            ("Toggle on the switch", lambda: do_action(self.switch(), "Toggle"),
             lambda: not checked(self.switch())),
        ]
        for way, act, nothing_else in guarded:
            act()
            try:
                app.wait_for("Privacy")
                app.wait_for(UNLOCK, "label")
            except Failure as e:
                raise Failure("%s while locked: %s" % (way, e))
            time.sleep(0.3)
            check(nothing_else(), "%s while locked did more than ask to unlock" % way)
            key("Escape")
            app.wait_gone(UNLOCK, "label")
            self.app.close_drawer()
            check(nothing_else(), "%s while locked did more than ask to unlock" % way)

        def no_lock(way):
            time.sleep(0.3)
            check(app.find(UNLOCK, "label") is None, "%s while locked asked to unlock" % way)
            check(app.find("Privacy") is None, "%s while locked opened the drawer" % way)

        # "+" on a locked application: the dialog, and the profile is added.
        other_url, other = "https://other.example.com", "other.example.com"
        do_action(app.wait_for("Add profile"), "Press")
        field = app.wait_for("URL", "text")
        no_lock("Press on Add profile")
        field.queryComponent().grabFocus()
        wait_until("the URL field to take the focus", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
        type_text(other_url)
        wait_until("the URL field to read %r" % other_url, lambda: text_of(field) == other_url)
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone("New Profile")
        wait_until("the rows %r (rows: %s)" % ([NAME, other], app.rows()), lambda: app.rows() == [NAME, other])
        no_lock("OK in the New Profile dialog")
        self.shot("locked-added-light")

        # The status sheet (the long press's sheet, from the row's menu).
        self.row_menu("Status", other)()
        app.wait_for("{}")
        no_lock("Status from the row's menu")
        key("Escape")
        app.wait_gone("{}")

        # "Disconnect" (the PINNED pane) only ends a tunnel; nothing asks to unlock.
        self.row_menu("Disconnect", other)()
        no_lock("Disconnect from the row's menu")
        check(app.rows() == [NAME, other], "Disconnect while locked changed the rows: %s" % app.rows())

        # "Delete" removes the row at once.
        self.row_menu("Delete", other)()
        wait_until("the row %r to go (rows: %s)" % (other, app.rows()), lambda: app.rows() == [NAME])
        no_lock("Delete from the row's menu")

    def tunnel_up_while_locked(self):
        """The engine's "connected" true report, sent over the session bus while locked, shows
        no detail screen; the unlock shows it."""
        app = self.app
        subprocess.run(["gdbus", "call", "--session", "--dest", "com.brannox.demo", "--object-path",
                        "/com/brannox/demo/vpn", "--method", "com.brannox.demo.vpn.statusChanged",
                        "{'connected': <true>}"], check=True, capture_output=True, timeout=10)
        time.sleep(1.0)
        check(app.find("Back", "push button") is None, "the detail screen opened while locked")
        check(app.rows() == [NAME], "the home screen is not showing: rows %s" % app.rows())
        do_action(app.wait_for("Menu"), "Press")
        self.unlock_in_drawer()
        app.wait_for("Back", "push button")
        self.app.close_drawer()
        app.tab_to("Password")

    def wrong_codes(self):
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        do_action(app.wait_for("Privacy"), "Press")
        app.wait_for(UNLOCK, "label")
        # The dialog is named after its title; a wrong code's notice appears as an alert, which
        # screen readers announce.
        app.wait_for(UNLOCK, "dialog")
        self.keypad("1111")
        app.wait_for("Wrong passcode", "alert")
        for _ in range(4):
            self.keypad("1111")
        self.check_wait()
        self.shot("wait-light")

    def check_wait(self):
        app = self.app
        wait_until("the lock dialog to count down its wait",
                   lambda: any(role_of(a) == "alert" and a.name.startswith(WAIT_NOTICE)
                               for a in descendants(app.root)))
        # Neither the keypad (Press) nor the keyboard takes a digit, the right code included.
        self.keypad(PASSCODE[:2])
        for d in PASSCODE:
            key(d)
        time.sleep(0.3)
        app.wait_for(UNLOCK, "label")
        check(app.find("0 of 4 digits entered") is not None, "the lock dialog took digits while waiting")

    def wait_survives_restart(self):
        self.app.stop()
        self.start(1)  # dark this time
        app = self.app
        do_action(app.wait_for("Menu"), "Press")
        app.wait_for(UNLOCK, "label")
        self.check_wait()
        self.shot("wait-dark")

    def run(self):
        try:
            self.start(2)  # light
            self.set_passcode()
            self.add_profile()

            # A stored password never comes back into the field; empty keeps it.
            self.open_detail()
            self.set_password("s3cret")
            self.set_password("")
            self.set_token_and_protocol("light")
            self.back_home()

            self.lock()
            self.locked_actions()
            do_action(self.app.wait_for("Menu"), "Press")
            self.unlock_in_drawer()
            self.app.close_drawer()
            self.connect_with_password("s3cret")
            request = self.connect_requests()[-1]
            check(request.get("tokenSecret") == TOKEN, "the request's token secret is %r" % request.get("tokenSecret"))
            check(request.get("protocol") == "gp", "the request's protocol is %r" % request.get("protocol"))
            check(self.app.find("Enter OTP") is None, "a one-time password was asked for a profile with a token")

            self.lock()
            self.tunnel_up_while_locked()
            self.shot("detail-after-unlock-light")

            # Typing replaces it.
            self.set_password("n3w")
            self.back_home()
            self.disconnect()
            self.connect_with_password("n3w")

            self.detail_in_dark()
            self.wrong_codes()
            self.wait_survives_restart()
            print("PASS: atspi_lock")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install, os.path.join(self.args.screenshots, "atspi_lock-failure.png"))
            return 1
        finally:
            if self.app:
                self.app.stop()
            if self.portal:
                self.portal.stop()
            self.install.remove()


def main():
    return LockTest(parse_arguments("The privacy lock and the profile's secrets, over AT-SPI")).run()


if __name__ == "__main__":
    sys.exit(main())

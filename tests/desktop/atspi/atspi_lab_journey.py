#!/usr/bin/python3
"""The whole product as a screen-reader user drives it against a real VPN gateway: the build's
executable with the real engine (build/lib/libcorlith), inside the engine lab's client network
namespace (tests/e2e/lab.sh), where the engine, run as root with no connection service, builds
the tunnel itself.

1. first start, empty store: no rows; the drawer asks for a new passcode, twice, then unlocks;
2. a profile from the lab gateway's address (the name follows the address);
3. username, password and the gateway certificate's SHA-256 pin set on its detail screen;
4. its switch on: the row says "Connecting…" until the tunnel is up, then the detail screen
   opens by itself and its line under the header, like the row's, says "Connected · <tunnel
   address> · <minutes>"; the traffic figures move while traffic goes through the tunnel, the
   status sheet lists the engine's report;
5. the client's uplink goes down for a few seconds: the row says "Reconnecting…" while it is
   away, then connected again with the same tunnel address, traffic flows, and the return is
   notified (a notification service of the test's own on the session bus);
   the gateway ends the session while the detail screen is open: the switch goes off, the
   closing message shows once, there, and stays readable under the header and on the row;
6. connected again, then "Exit" from the tray menu: status 0, no tunnel device or route left,
   the session logged off at the gateway;
7. a new start: the profile with its edits, not connected, and the app locked.

Driven over AT-SPI (names, roles, Press, Toggle, editable text, focus) plus the keyboard for
typing, Escape and the tray menu's Up; the tray menu pops up from a click on the tray host's
icon, and its "Exit" is found as it takes the focus, as a screen reader hears of it. Runs inside
lab.sh, scripts/private-session.sh, scripts/headless-display.sh --tray and
scripts/accessibility-bus.sh, in that order (X11 and D-Bus abstract sockets belong to one network
namespace: all of them are started in the lab's client side). Saves a screenshot per step into
the screenshots folder.

    atspi_lab_journey.py --executable EXE --screenshots DIR
"""
import base64
import hashlib
import os
import re
import socket
import subprocess
import sys
import time

import pyatspi

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from atspi_support import (App, FocusWatch, NotificationServer, RealInstall, check, checked, descendants, open_tray_menu,
                           do_action, key, parse_arguments, report_failure, role_of, run, text_of,
                           type_text, wait_until)

PASSCODE = "2580"
USERNAME = "alice"
PASSWORD = "alice-Secr3t"
# The gateway's own end of the tunnel: behind the gateway, reached only through the tunnel.
INSIDE = "10.77.0.1"
CHART = "Traffic of the last two minutes"
CLOSING = "The gateway ended the session"
UNITS = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}


def lab(name):
    value = os.environ.get(name, "")
    check(value, "%s is not set" % name)
    return value


def server_pin():
    """pin-sha256: and the Base64 SHA-256 of the gateway certificate's public key."""
    key_pem = run("openssl", "x509", "-in", os.path.join(lab("LAB_DIR"), "server.pem"), "-pubkey", "-noout")
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key_pem.encode(),
                         capture_output=True, check=True).stdout
    return "pin-sha256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def totals(summary):
    """(sent, received) totals in bytes, as the chart's description gives them (rounded)."""
    m = re.search(r"Total: ([\d.]+) (\w+) sent, ([\d.]+) (\w+) received", summary or "")
    check(m, "the chart's description %r has no totals" % summary)
    return float(m.group(1)) * UNITS[m.group(2)], float(m.group(3)) * UNITS[m.group(4)]


def send_traffic(kilobytes):
    """kilobytes of UDP datagrams to the inside address, and a few TCP connects whose resets
    come back through the tunnel."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(kilobytes):
        udp.sendto(b"t" * 1024, (INSIDE, 9))
    udp.close()
    for _ in range(5):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.settimeout(3)
        try:
            tcp.connect((INSIDE, 1))
        except ConnectionRefusedError:
            pass  # the reset: the round trip was made
        finally:
            tcp.close()


def tun_devices():
    return run("ip", "-o", "link", "show", "type", "tun").strip()


def routes():
    return run("ip", "route").strip() + "\n--- IPv6 ---\n" + run("ip", "-6", "route").strip()


def gateway_users():
    return run("occtl", "-s", lab("LAB_OCCTL_MAIN"), "-j", "show", "users").count('"Username"')


class LabJourneyTest:
    def __init__(self, args):
        self.args = args
        self.install = RealInstall(args.executable, "atspi-lab-journey.")
        self.app = None
        self.gateway = lab("LAB_GATEWAY")
        self.name = self.gateway  # a profile's name follows its address
        self.pin = server_pin()
        self.routes_before = None
        self.notifications = None

    def shot(self, step):
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_lab_journey-%s.png" % step))

    def start(self):
        self.app = App(self.install.executable, self.install.env, self.install.log)

    # --- helpers ------------------------------------------------------------------------------

    def keypad(self, code):
        for digit in code:
            do_action(self.app.wait_for(digit, "push button"), "Press")

    def title(self, text):
        return self.app.wait_for(text, "label")

    def unlock(self):
        self.title("Unlock to Connect VPN")
        self.keypad(PASSCODE)
        self.app.wait_gone("Unlock to Connect VPN", "label")

    def focus(self, acc):
        acc.queryComponent().grabFocus()
        wait_until("%r to take the focus" % acc.name, lambda: acc.getState().contains(pyatspi.STATE_FOCUSED))

    def switch(self):
        return self.app.wait_for("Connect " + self.name)

    def row(self):
        return self.app.wait_for(self.name, "list item")

    def connection_line(self):
        """The detail screen's line under the header."""
        return self.app.wait_for("Connection", "label").description

    def row_value(self, title):
        return self.app.wait_for(title, "list item").description

    def on_detail_screen(self, timeout=10):
        self.app.wait_for("Back", "push button", timeout)
        self.app.wait_for(self.name, "label")

    def back_home(self):
        do_action(self.app.wait_for("Back", "push button"), "Press")
        self.app.wait_gone("Back", "push button")
        wait_until("the home screen's row %r" % self.name, lambda: self.app.rows() == [self.name])

    def alerts(self):
        return [a.name for a in descendants(self.app.root) if role_of(a) == "alert" and a.name]

    def switch_on_and_wait_for_detail(self):
        """The switch on the home screen: once the engine reports the tunnel up, the detail
        screen opens by itself, with the traffic chart of a connected profile."""
        switch = self.switch()
        row = self.row()
        check(not checked(switch), "the switch of %r is on before it was turned on" % self.name)
        do_action(switch, "Toggle")
        # The login takes a while: the row says so (a description read while the row is shown).
        wait_until("the row of %r to say it is connecting (it reads %r)" % (self.name, row.description),
                   lambda: row.description == "Connecting…", 5)
        check(not tun_devices(), "a tunnel device while the row says it is connecting")
        # Login, tunnel and the engine's report: a few seconds in the lab.
        self.on_detail_screen(30)
        self.app.wait_for(CHART)
        check(tun_devices(), "the detail screen opened but there is no tunnel device")
        wait_until("the detail screen's line to say connected (it reads %r)" % self.connection_line(),
                   lambda: re.fullmatch(r"Connected · 10\.77\.0\.\d+ · \d+ min", self.connection_line()), 10)

    # --- steps --------------------------------------------------------------------------------

    def first_start(self):
        app = self.app
        check(app.rows() == [], "rows on a first start: %s" % app.rows())
        self.shot("1-empty")
        do_action(app.wait_for("Menu"), "Press")
        app.wait_for("Privacy")
        self.title("New Passcode")
        self.shot("1-new-passcode")
        self.keypad(PASSCODE)
        self.title("Confirm New Passcode")
        self.keypad(PASSCODE)
        self.unlock()
        self.shot("1-unlocked")
        self.app.close_drawer()

    def add_profile(self):
        app = self.app
        do_action(app.wait_for("Add profile"), "Press")
        app.wait_for("New Profile")
        field = app.wait_for("URL", "text")
        self.focus(field)
        type_text(self.gateway)
        wait_until("the URL field to read %r" % self.gateway, lambda: text_of(field) == self.gateway)
        name_field = app.wait_for("Name", "text")
        wait_until("Name to follow the address (it reads %r)" % text_of(name_field),
                   lambda: text_of(name_field) == self.name)
        self.shot("2-new-profile")
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone("New Profile")
        wait_until("the row %r (rows: %s)" % (self.name, app.rows()), lambda: app.rows() == [self.name])

    def edit(self, title, text, shown):
        """Press on the row titled `title`, type `text` into the edit dialog (named after the
        row), OK: the row then reads `shown`."""
        app = self.app
        # A row under the fold is out of the accessible tree until Tab brings it into view.
        row = app.find(title, "list item") or app.tab_to(title)
        do_action(row, "Press")
        dialog = app.wait_for("Edit " + title, "dialog")
        # Qt names no field in password mode: the one field of the dialog.
        field = wait_until("the field of the %s dialog" % title,
                           lambda: [a for a in descendants(dialog) if role_of(a) in ("text", "password text")])[0]
        check(role_of(field) == ("password text" if title == "Password" else "text"),
              "the %s field is a %s" % (title, role_of(field)))
        check(title == "Password" or field.name == title, "the %s field is named %r" % (title, field.name))
        self.focus(field)
        type_text(text)
        wait_until("the %s field to take %d characters (it reads %r)" % (title, len(text), text_of(field)),
                   lambda: len(text_of(field)) == len(text))
        if title != "Password":
            check(text_of(field) == text, "the %s field reads %r, not %r" % (title, text_of(field), text))
        do_action(app.wait_for("OK", "push button"), "Press")
        app.wait_gone("Edit " + title, "dialog")
        wait_until("the %s row to read %r (it reads %r)" % (title, shown, self.row_value(title)),
                   lambda: self.row_value(title) == shown)

    def set_account_and_pin(self):
        app = self.app
        do_action(app.wait_for(self.name, "list item"), "Press")
        self.on_detail_screen()
        self.edit("Username", USERNAME, USERNAME)
        # The password row says nothing of its value to a screen reader.
        self.edit("Password", PASSWORD, "")
        self.edit("Server Cert", self.pin, self.pin)
        self.shot("3-edited")
        self.back_home()

    def connect_and_watch(self):
        app = self.app
        self.routes_before = routes()
        self.switch_on_and_wait_for_detail()
        # The figures move: what goes through the tunnel shows in the totals.
        chart = lambda: app.find(CHART)
        send_traffic(200)
        wait_until("200 KB sent in the chart's totals (it reads %r)" % chart().description,
                   lambda: totals(chart().description)[0] >= 200 * 1024 and totals(chart().description)[1] > 0,
                   15)
        sent, received = totals(chart().description)
        send_traffic(300)
        wait_until("300 KB more sent in the chart's totals (it reads %r)" % chart().description,
                   lambda: totals(chart().description)[0] >= sent + 300 * 1024
                   and totals(chart().description)[1] > received, 15)
        self.shot("4-connected")
        line = self.connection_line()
        self.back_home()
        check(checked(self.switch()), "the switch of %r is off while connected" % self.name)
        # The same line (the minutes may have moved on meanwhile).
        check(re.sub(r"\d+ min$", "", self.row().description) == re.sub(r"\d+ min$", "", line),
              "the row reads %r, the detail screen %r" % (self.row().description, line))
        self.shot("4-row-connected")

        # The engine's report through the row's menu.
        row = app.wait_for(self.name, "list item")
        self.focus(row)
        key("Menu")
        do_action(app.wait_for("Status"), "Press")
        state = app.wait_for("state")
        check(state.description == "connected", "the status sheet's state reads %r" % state.description)
        address = app.wait_for("tunnelAddress").description
        check(address.startswith("10.77.0."), "the status sheet's tunnelAddress reads %r" % address)
        device = app.wait_for("device").description
        check(device and device in tun_devices(), "the status sheet's device %r is not the tunnel device (%s)"
              % (device, tun_devices()))
        gateway = app.wait_for("gateway").description
        check(gateway == self.gateway, "the status sheet's gateway reads %r" % gateway)
        self.shot("4-status")
        key("Escape")
        app.wait_gone("tunnelAddress")

    def link_flap(self):
        app = self.app
        link = lab("LAB_CLIENT_LINK")
        up_line = self.row().description
        address = re.search(r"10\.77\.0\.\d+", up_line)
        check(address, "the row reads %r before the link goes down" % up_line)
        # A link that goes down loses its IPv6 addresses and routes: put back as the lab made them.
        v6 = re.findall(r"inet6 (\S+)", run("ip", "-6", "-o", "addr", "show", "dev", link, "scope", "global"))
        run("ip", "link", "set", link, "down")
        try:
            wait_until("the row to say it is reconnecting (it reads %r)" % self.row().description,
                       lambda: self.row().description == "Reconnecting…", 15)
            check(checked(self.switch()), "the switch went off while the link was down")
            self.shot("5-reconnecting")
            time.sleep(3)
        finally:
            run("ip", "link", "set", link, "up")
            for inet6 in v6:
                run("ip", "-6", "addr", "replace", inet6, "dev", link, "nodad")
            run("ip", "-6", "route", "replace", "default", "via", lab("LAB_GATEWAY6"), "dev", link)
        wait_until("the row to say connected again (it reads %r)" % self.row().description,
                   lambda: self.row().description.startswith("Connected · "), 30)
        check(address.group(0) in self.row().description, "the tunnel's address changed: the row reads %r, "
              "it read %r" % (self.row().description, up_line))
        self.notifications.wait_for("%s is connected again" % self.name, 10)
        send_traffic(50)
        self.shot("5-reconnected")

    def gateway_ends_the_session(self):
        do_action(self.row(), "Press")
        self.on_detail_screen()
        run("occtl", "-s", lab("LAB_OCCTL_MAIN"), "disconnect", "user", USERNAME)
        # Watched until a message has come and gone and nothing followed for a while: every
        # message that comes into view is counted (messages follow each other with a pause).
        appearances, showing = [], []
        last_change = time.monotonic()
        deadline = last_change + 30
        while not (appearances and not showing and time.monotonic() - last_change > 2.5):
            check(time.monotonic() < deadline, "messages within 30 s: %s" % appearances)
            now = self.alerts()
            appearances += [text for text in now if text not in showing]
            if now != showing:
                last_change = time.monotonic()
                if now and len(appearances) == 1:
                    check(self.app.find("Disconnect", "push button") is None, "the detail screen offers "
                          "Disconnect while the closing message shows")
                    self.shot("5-message")
            showing = now
            time.sleep(0.05)
        check(len(appearances) == 1 and appearances[0].startswith(CLOSING),
              "messages shown after the gateway ended the session: %s" % appearances)
        wait_until("the tunnel device to go", lambda: not tun_devices())
        # The reason stays readable: under the detail screen's header, then on the row.
        check(self.connection_line().startswith(CLOSING), "the detail screen's line reads %r" % self.connection_line())
        self.shot("5-detail-dropped")
        self.back_home()
        check(not checked(self.switch()), "the switch of %r is on after the gateway ended the session" % self.name)
        check(self.row().description.startswith(CLOSING), "the row reads %r" % self.row().description)
        self.shot("5-row-dropped")
        check(not self.alerts(), "a message shows again after Back: %s" % self.alerts())

    def shot_path(self, step):
        return os.path.join(self.args.screenshots, "atspi_lab_journey-%s.png" % step)

    def exit_while_connected(self):
        app = self.app
        self.switch_on_and_wait_for_detail()
        self.shot("6-connected-again")
        check(gateway_users() == 1, "the gateway holds %d sessions" % gateway_users())
        # The tray menu is no child of the application's accessible object: its items are met
        # as they take the focus (Up from the top: the last one, "Exit").
        watch = FocusWatch()
        try:
            open_tray_menu(app)
            key("Up")
            exit_item = watch.wait_for("Exit", "menu item")
        finally:
            watch.stop()
        run("import", "-window", "root", self.shot_path("6-tray-menu"))
        do_action(exit_item, "Press")
        status = app.wait_ended(10)
        check(status == 0, "the application ended with status %s" % status)
        check(not tun_devices(), "a tunnel device outlived the application: %s" % tun_devices())
        check(routes() == self.routes_before, "routes before the connection:\n%s\nafter Exit:\n%s"
              % (self.routes_before, routes()))
        wait_until("the gateway to hold no session", lambda: gateway_users() == 0)

    def restart_locked(self):
        self.start()
        app = self.app
        wait_until("the row %r after a restart (rows: %s)" % (self.name, app.rows()),
                   lambda: app.rows() == [self.name])
        check(not checked(self.switch()), "the switch of %r is on after a restart" % self.name)
        check(not tun_devices(), "a tunnel device after a restart: %s" % tun_devices())
        self.shot("7-restarted")
        # Locked: Press on the row leads to the drawer's unlock dialog, not the profile.
        do_action(app.wait_for(self.name, "list item"), "Press")
        app.wait_for("Privacy")
        self.title("Unlock to Connect VPN")
        check(app.find("Back", "push button") is None, "the detail screen opened while locked")
        self.shot("7-locked")
        self.unlock()
        self.app.close_drawer()
        do_action(app.wait_for(self.name, "list item"), "Press")
        self.on_detail_screen()
        for title, value in (("Username", USERNAME), ("Server Cert", self.pin)):
            check(self.row_value(title) == value, "%s reads %r after a restart, not %r"
                  % (title, self.row_value(title), value))
        check(app.find(CHART) is None, "the traffic chart shows for a profile that is not connected")
        self.shot("7-detail")

    def run(self):
        try:
            self.notifications = NotificationServer()
            self.start()
            self.first_start()
            self.add_profile()
            self.set_account_and_pin()
            self.connect_and_watch()
            self.link_flap()
            self.gateway_ends_the_session()
            self.exit_while_connected()
            self.restart_locked()
            print("PASS: atspi_lab_journey")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install, self.shot_path("failure"))
            return 1
        finally:
            if self.app:
                self.app.stop()
            if self.notifications:
                self.notifications.stop()
            self.install.remove()


def main():
    if not os.environ.get("LAB_DIR"):
        print("atspi_lab_journey.py: run through tests/e2e/lab.sh, which builds the gateway lab")
        return 77
    return LabJourneyTest(parse_arguments("The product against a real gateway, over AT-SPI",
                                          engine_dir=False)).run()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The settings drawer over AT-SPI, on the real application: a screen reader opens the drawer,
sets a passcode and unlocks on the keypad, flips Dark Mode through the row's switch, locks again
through the Privacy row and unlocks once more.

Run inside scripts/private-session.sh and scripts/headless-display.sh:
    atspi_settings.py <tessaway executable>
The accessibility bus is started here (at-spi-bus-launcher, IsEnabled set on the session bus)
and ended by pid; the application runs with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
"""
import os
import subprocess
import sys
import time

TIMEOUT = 15.0


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


def wait_for(what, probe, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = probe()
        except Exception:  # the tree changes under us: an object may vanish mid-walk
            value = None
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def main():
    app_path = sys.argv[1]
    try:
        import pyatspi  # noqa: F401 (checked before anything starts)
    except ImportError:
        print("SKIP: python3-pyatspi is not installed", flush=True)
        sys.exit(77)
    env = dict(os.environ, GSETTINGS_BACKEND="memory")
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env)
    app = None
    try:
        subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                        "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                        "string:IsEnabled", "variant:boolean:true"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        import pyatspi

        app = subprocess.Popen([app_path], env=dict(env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                                                    QT_QPA_PLATFORM="xcb"))
        run(pyatspi, app)
        print("PASS", flush=True)
    finally:
        if app:
            app.terminate()
            app.wait(10)
        launcher.terminate()
        launcher.wait(10)


def run(pyatspi, app):
    def application():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.get_process_id() == app.pid:
                return child
        return None

    root = wait_for("the application on the accessibility bus", application)

    def find_all(predicate):
        return pyatspi.findAllDescendants(root, predicate)

    def showing(node):
        return node.getState().contains(pyatspi.STATE_SHOWING)

    def named(name, role=None):
        def probe():
            for node in find_all(lambda n: n.name == name and (role is None or n.getRole() == role)):
                if showing(node):
                    return node
            return None
        return probe

    def act(node, action_name):
        actions = node.queryAction()
        for i in range(actions.nActions):
            if actions.getName(i) == action_name:
                actions.doAction(i)
                return
        fail("%r has no %s action" % (node.name, action_name))

    def press(name, role=None):
        act(wait_for(name, named(name, role)), "Press")

    def keypad(code):
        for digit in code:
            press(digit, pyatspi.ROLE_PUSH_BUTTON)
            time.sleep(0.05)

    def title_shown(text):
        return named(text, pyatspi.ROLE_LABEL)

    press("Menu")
    wait_for("New Passcode", title_shown("New Passcode"))
    keypad("2468")
    wait_for("Confirm New Passcode", title_shown("Confirm New Passcode"))
    keypad("2468")
    wait_for("Unlock to Connect VPN", title_shown("Unlock to Connect VPN"))
    keypad("1111")
    # The notice is an alert: screen readers announce it as it appears.
    wait_for("the wrong-entry notice", named("Wrong passcode", pyatspi.ROLE_ALERT))
    keypad("2468")
    wait_for("the dialog to close", lambda: not title_shown("Unlock to Connect VPN")())

    # The row's switch is named after the row; Toggle runs the row's switch action.
    dark_row = wait_for("the Dark Mode row", named("Dark Mode", pyatspi.ROLE_LIST_ITEM))
    if dark_row.description != "system":
        fail("Dark Mode row describes %r" % dark_row.description)
    switch = wait_for("the Dark Mode switch", named("Dark Mode", pyatspi.ROLE_CHECK_BOX))
    act(switch, "Toggle")
    wait_for("the dark theme", lambda: dark_row.description == "dark")
    wait_for("the switch on", lambda: switch.getState().contains(pyatspi.STATE_CHECKED))

    # Press on the Privacy row locks and opens the unlock dialog at once.
    press("Privacy", pyatspi.ROLE_LIST_ITEM)
    wait_for("Unlock to Connect VPN again", title_shown("Unlock to Connect VPN"))
    keypad("2468")
    wait_for("the dialog to close again", lambda: not title_shown("Unlock to Connect VPN")())

    # The display has no tray host: the drawer's Exit row ends the application with status 0.
    # The process may end before it answers the Press: a lost answer is no failure (whether it
    # ended is checked just below).
    from gi.repository import GLib
    try:
        press("Exit", pyatspi.ROLE_LIST_ITEM)
    except GLib.GError:
        pass
    try:
        status = app.wait(10)
    except subprocess.TimeoutExpired:
        fail("Exit did not end the application")
    if status != 0:
        fail("Exit ended the application with status %s" % status)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The settings drawer over AT-SPI, on the real application: a screen reader opens the drawer,
sets a passcode and unlocks on the keypad, flips Dark Mode through the row's switch, locks again
through the Privacy row and unlocks once more. "Start at login": off and disabled, saying why,
while the display has no tray host; once a tray host (trayer) comes, toggling its switch writes
and removes the autostart entry in $XDG_CONFIG_HOME/autostart; when the host goes, the row is off
again. Then the entry's own command line: without a tray host it shows the window; with one it
starts the application hidden in the tray, and a second start, or the host going away, shows it.

Run inside scripts/private-session.sh and scripts/headless-display.sh:
    atspi_settings.py <tessaway executable>
The accessibility bus is started here (at-spi-bus-launcher, IsEnabled set on the session bus)
and ended by pid; the application runs with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
"""
import os
import shlex
import subprocess
import sys
import tempfile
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
    config = tempfile.mkdtemp(prefix="tessaway-config.")
    env = dict(os.environ, GSETTINGS_BACKEND="memory", XDG_CONFIG_HOME=config)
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
        run(pyatspi, app, os.path.join(config, "autostart", "com.brannox.demo.desktop"), app_path)
        app = None
        hidden_start(pyatspi, os.path.join(config, "autostart", "com.brannox.demo.desktop"), app_path, env)
        print("PASS", flush=True)
    finally:
        if app:
            app.terminate()
            app.wait(10)
        stop_tray()
        launcher.terminate()
        launcher.wait(10)
        subprocess.run(["rm", "-rf", config])


TRAY = []


def start_tray():
    """trayer on this display, up once it owns the system tray selection."""
    TRAY.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                  "--height", "32", "--SetDockType", "true", "--expand", "true",
                                  "--transparent", "false"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_for("the tray host", lambda: tray_owned())


def tray_owned():
    probe = subprocess.run(["/usr/bin/python3", "-c", SELECTION_PROBE], capture_output=True, text=True)
    return probe.returncode == 0 and probe.stdout.strip() not in ("", "0")


# The owner of _NET_SYSTEM_TRAY_S0 through Xlib (ctypes, as scripts/headless-display.sh does).
SELECTION_PROBE = """
import ctypes, os
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)) if d else 0)
"""


def stop_tray():
    while TRAY:
        tray = TRAY.pop()
        tray.terminate()
        tray.wait(10)


def visible_windows(pid):
    """The application's mapped windows bigger than a tray icon (the icon is a window too)."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True)
    big = []
    for window in out.stdout.split():
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                  capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        if int(values.get("HEIGHT", "0")) > 100:
            big.append(window)
    return big


def hidden_start(pyatspi, entry_path, app_path, env):
    """The autostart entry's command: without a tray host it shows the window as usual; with one
    it starts hidden in the tray, and a second start (as from the launcher) or the host going
    away shows the window."""
    env = dict(env, QT_QPA_PLATFORM="xcb")
    entry = open(entry_path, encoding="utf-8").read()
    exec_line = [line[5:] for line in entry.splitlines() if line.startswith("Exec=")][0]
    argv = shlex.split(exec_line)
    if argv != [app_path, "--hidden"]:
        fail("the entry starts %r" % argv)

    def started():
        app = subprocess.Popen(argv, env=env)
        # Up once it owns its name on the session bus.
        wait_for("the application on the session bus", lambda: subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "com.brannox.demo"],
            capture_output=True, text=True, env=env).stdout.strip() == "(true,)")
        return app

    def ended(app):
        app.terminate()
        app.wait(10)
        wait_for("the name released", lambda: subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "com.brannox.demo"],
            capture_output=True, text=True, env=env).stdout.strip() == "(false,)")

    def stays_hidden(app):
        time.sleep(2)
        if app.poll() is not None:
            fail("the hidden start ended with status %s" % app.returncode)
        if visible_windows(app.pid):
            fail("--hidden showed a window with a tray host present")

    app = started()
    try:
        wait_for("the window of --hidden without a tray", lambda: visible_windows(app.pid))
    finally:
        ended(app)

    start_tray()
    app = started()
    try:
        stays_hidden(app)
        second = subprocess.run([app_path], env=env, timeout=20)
        if second.returncode != 0:
            fail("the second start ended with status %s" % second.returncode)
        wait_for("the window shown by the second start", lambda: visible_windows(app.pid))
    finally:
        ended(app)

    app = started()
    try:
        stays_hidden(app)
        stop_tray()
        wait_for("the window shown when the tray host went", lambda: visible_windows(app.pid), timeout=20)
    finally:
        ended(app)


def run(pyatspi, app, entry_path, app_path):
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

    # "Start at login" without a tray host: off, disabled, saying why; a Toggle writes nothing.
    login_row = wait_for("the Start at login row", named("Start at login", pyatspi.ROLE_LIST_ITEM))
    login_switch = wait_for("the Start at login switch", named("Start at login", pyatspi.ROLE_CHECK_BOX))

    def switch_on():
        return login_switch.getState().contains(pyatspi.STATE_CHECKED)

    # (Qt 6.4's bridge reports Qt Quick items enabled whatever their state: the row's line and a
    # Toggle that changes nothing are what a screen reader can tell.)
    if login_row.description != "Needs a tray to start in, and this desktop shows none":
        fail("the row without a tray says %r" % login_row.description)
    if switch_on():
        fail("the row without a tray is on")
    act(login_switch, "Toggle")
    act(login_row, "Press")
    time.sleep(0.5)
    if os.path.exists(entry_path) or switch_on():
        fail("a Toggle without a tray turned Start at login on")

    # A tray host comes (the application notices within its poll): the row offers the switch.
    start_tray()
    wait_for("the row offered with a tray",
             lambda: login_row.description == "Open Tessaway in the tray when you log in", timeout=20)
    act(login_switch, "Toggle")
    wait_for("the autostart entry", lambda: os.path.exists(entry_path))
    wait_for("the switch on", switch_on)
    entry = open(entry_path, encoding="utf-8").read()
    if "Exec=%s --hidden\n" % app_path not in entry:
        fail("the autostart entry reads:\n" + entry)
    act(login_switch, "Toggle")
    wait_for("the autostart entry removed", lambda: not os.path.exists(entry_path))
    wait_for("the switch off", lambda: not switch_on())
    act(login_switch, "Toggle")
    wait_for("the autostart entry again", lambda: os.path.exists(entry_path))

    # The host goes: the row is off and disabled again (the entry stays for a later session).
    stop_tray()
    wait_for("the row without a tray again", lambda: "shows none" in login_row.description, timeout=20)
    wait_for("the switch shown off", lambda: not switch_on())
    if not os.path.exists(entry_path):
        fail("the autostart entry went with the tray host")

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

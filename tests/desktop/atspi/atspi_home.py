#!/usr/bin/python3
"""The home screen as a screen-reader user meets it: the real executable, driven only over
AT-SPI (names, Press, Toggle, focus) plus the keyboard for typing and for keys a screen-reader
user presses (the Menu key, Escape). Runs inside scripts/private-session.sh,
scripts/headless-display.sh and scripts/accessibility-bus.sh (see tests/desktop/CMakeLists.txt).

The executable is copied to a folder with nothing at ../lib, so it opens the test engine that
LD_LIBRARY_PATH names instead of the real one: no root, no tun device.

A light pass and a dark pass (a fake desktop portal answers the colour scheme) each save window
screenshots: the home screen with three profiles, the New Profile dialog with a URL typed, and
the status sheet.

    atspi_home.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

import pyatspi
from gi.repository import Atspi

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 10.0


class Failure(Exception):
    pass


def wait_until(what, probe, timeout=TIMEOUT):
    """Polls probe() until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Exception:  # the tree changes under us: an object may vanish mid-walk
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.05)


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(argv), result.returncode, result.stderr.strip()))
    return result.stdout


# --- keyboard, as typed on the X display ----------------------------------------------------

def key(*names):
    run("xdotool", "key", "--clearmodifiers", *names)


def type_text(text):
    run("xdotool", "type", "--clearmodifiers", "--delay", "15", text)


# --- the accessibility tree ------------------------------------------------------------------

def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def descendants(root):
    """Every showing object under root (root excluded), walked afresh each time."""
    out = []
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        for child in children:
            if child is not None and showing(child):
                out.append(child)
                stack.append(child)
    return out


def role_of(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return "?"


def dump(root, depth=0, out=None):
    """The showing tree as indented text, for failure reports."""
    out = [] if out is None else out
    try:
        for i in range(root.childCount):
            child = root.getChildAtIndex(i)
            if child is None or not showing(child):
                continue
            try:
                e = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                where = " at %d,%d %dx%d" % (e.x, e.y, e.width, e.height)
            except Exception:
                where = ""
            out.append("%s%s %r%s" % ("  " * depth, role_of(child), child.name, where))
            dump(child, depth + 1, out)
    except Exception:
        pass
    return out


def has_action(acc, name):
    action = acc.queryAction()
    return any(action.getName(i) == name for i in range(action.nActions))


def do_action(acc, name):
    action = acc.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check(name in names, "%s %r has no %r action (it has %s)" % (role_of(acc), acc.name, name, names))
    check(action.doAction(names.index(name)), "%s on %r was refused" % (name, acc.name))


def text_of(acc):
    text = acc.queryText()
    return text.getText(0, text.characterCount)


def checked(acc):
    return acc.getState().contains(pyatspi.STATE_CHECKED)


class App:
    """One run of the copied executable and its accessible application object."""

    def __init__(self, executable, env, log):
        self.log = log
        self.process = subprocess.Popen([executable], env=env, stdout=log, stderr=log,
                                        stdin=subprocess.DEVNULL)
        self.window = wait_until("the application's window", self._window, 20)
        self.root = wait_until("the application on the accessibility bus", self._accessible, 20)
        # Keyboard input goes to the window with the X input focus.
        run("xdotool", "windowactivate", "--sync", self.window)

    def _window(self):
        check(self.process.poll() is None, "the application ended with status %s" % self.process.returncode)
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid),
                              "--name", "^brannox$"], capture_output=True, text=True).stdout.split()
        return ids[0] if ids else None

    def _accessible(self):
        check(self.process.poll() is None, "the application ended with status %s" % self.process.returncode)
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.process.pid:
                # Asked afresh each time: libatspi's cache of children and states can lag
                # behind the application (rows that went on reading as showing).
                app.set_cache_mask(Atspi.Cache.NONE)
                # Up once the window's contents are there.
                return app if self.find_in(app, "Add profile") else None
        return None

    @staticmethod
    def find_in(root, name, role=None):
        for acc in descendants(root):
            if acc.name == name and (role is None or role_of(acc) == role):
                return acc
        return None

    def find(self, name, role=None):
        return self.find_in(self.root, name, role)

    def wait_for(self, name, role=None, timeout=TIMEOUT):
        what = "%s named %r" % (role or "an object", name)
        try:
            return wait_until(what, lambda: self.find(name, role), timeout)
        except Failure as e:
            raise Failure("%s; showing now:\n%s" % (e, "\n".join(dump(self.root))))

    def focused(self):
        """Name of the object with the keyboard focus. The focus scopes around it (page,
        dialog) read as focused too: the innermost one is the focus."""
        inner = None
        stack = [self.root]
        while stack:
            node = stack.pop()
            for i in range(node.childCount):
                child = node.getChildAtIndex(i)
                if child is not None and showing(child):
                    if child.getState().contains(pyatspi.STATE_FOCUSED):
                        inner = child
                    stack.append(child)
        # Depth first: focused objects lie on one path, each found after the one around it.
        return inner.name if inner is not None else None

    def wait_gone(self, name, role=None, timeout=TIMEOUT):
        wait_until("%r to go away" % name, lambda: self.find(name, role) is None, timeout)

    def rows(self):
        """Names of the profile rows showing, top to bottom: list items holding a switch named
        "Connect <the row's name>"."""
        found = []
        for acc in descendants(self.root):
            if role_of(acc) != "list item" or not acc.name:
                continue
            switches = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
            if any(s is not None and s.name == "Connect " + acc.name for s in switches):
                found.append((acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y, acc.name))
        return [name for _, name in sorted(found)]

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Popups and dialogs are drawn inside the window; a short settle lets their opening
        # animation end.
        time.sleep(0.4)
        run("import", "-window", self.window, path)

    def background_lightness(self):
        """Lightness (0-255) of the window's bottom-left corner, which is page background."""
        tmp = os.path.join(tempfile.gettempdir(), "atspi-home-probe-%d.png" % os.getpid())
        run("import", "-window", self.window, tmp)
        value = run("convert", tmp, "-gravity", "SouthWest", "-crop", "1x1+20+20", "+repage",
                    "-format", "%[fx:int(255*lightness)]", "info:")
        os.unlink(tmp)
        return int(value)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Portal:
    """The fake desktop portal, answering one colour scheme."""

    def __init__(self, scheme):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "desktop_portal.py"),
                                         str(scheme)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        check(line == "ready", "the fake desktop portal did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


class HomeScreenTest:
    # (URL typed, name the dialog derives). The first is the one every step uses.
    PROFILES = [
        ("https://vpn.example.com:8443/x", "vpn.example.com"),
        ("https://gw2.example.org/ssl", "gw2.example.org"),
        ("office.example.net", "office.example.net"),
    ]

    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="atspi-home.")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        # The executable and what it finds beside it (assets), but no ../lib: the test engine.
        self.executable = os.path.join(bin_dir, "tessaway")
        shutil.copy2(args.executable, self.executable)
        assets = os.path.join(os.path.dirname(args.executable), "assets")
        if os.path.isdir(assets):
            shutil.copytree(assets, os.path.join(bin_dir, "assets"))
        self.env = dict(os.environ, QT_QPA_PLATFORM="xcb", LD_LIBRARY_PATH=args.engine_dir,
                        TESTENGINE_LOG=os.path.join(self.tmp, "engine.log"))
        self.log = open(os.path.join(self.tmp, "app.log"), "w+")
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
        self.app.stop()
        self.app = App(self.executable, self.env, self.log)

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
        if theme:
            self.shot(theme, "status")
        key("Escape")
        app.wait_gone("{}")

    def light_pass(self):
        theme = "light"
        self.start(2)
        app = self.app
        wait_until("the light theme", lambda: app.background_lightness() > 200)
        # The empty home screen: both title-bar buttons, no rows.
        for name in ("Menu", "Add profile"):
            check(has_action(app.wait_for(name), "Press"), "%r cannot be pressed" % name)
        check(app.rows() == [], "rows on an empty home screen: %s" % app.rows())

        # A profile from its URL; the name follows the URL.
        url, name = self.PROFILES[0]
        self.add_profile(url, name, theme)

        # Kept in the store: a new start lists it.
        self.restart()
        app = self.app
        wait_until("the row %r after a restart" % name, lambda: app.rows() == [name])

        # Its status through the row's menu; Escape closes the sheet.
        self.status_sheet(name, theme)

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
                app.wait_for("New Passcode")
            except Failure as e:
                raise Failure("%s: %s" % (way, e))
            check(not checked(app.find(switch_name)), "%s turned the switch on" % way)
            key("Escape")
            app.wait_gone("New Passcode")
            key("Escape")
            app.wait_gone("Privacy")
            check(not checked(app.find(switch_name)), "%s turned the switch on" % way)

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

    def dark_pass(self):
        theme = "dark"
        self.app.stop()
        self.start(1)
        app = self.app
        names = [name for _, name in self.PROFILES]
        wait_until("the three rows", lambda: app.rows() == names)
        wait_until("the dark theme", lambda: app.background_lightness() < 80)
        self.shot(theme, "home")

        # The dialog with a URL typed; Escape adds nothing.
        url, name = self.PROFILES[0]
        self.open_new_profile_dialog_and_type(url)
        self.shot(theme, "new-profile")
        key("Escape")
        app.wait_gone("New Profile")
        check(app.rows() == names, "Escape in New Profile changed the rows: %s" % app.rows())

        self.status_sheet(name, theme)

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
            print("FAIL: %s" % e, file=sys.stderr)
            traceback.print_exc()
            if self.app and self.app.process.poll() is None:
                sys.stderr.write("--- accessible objects showing ---\n%s\n" % "\n".join(dump(self.app.root)))
                try:
                    self.app.screenshot(os.path.join(self.args.screenshots, "atspi_home-failure.png"))
                except Exception:
                    pass
            self.log.flush()
            self.log.seek(0)
            sys.stderr.write("--- application output ---\n" + self.log.read()[-4000:])
            return 1
        finally:
            self.close()
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--executable", required=True)
    parser.add_argument("--engine-dir", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    # The loader skips relative LD_LIBRARY_PATH entries (they name the current directory).
    for name in ("executable", "engine_dir", "screenshots"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for var in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        if not os.environ.get(var):
            sys.exit("%s is not set: run inside scripts/private-session.sh, headless-display.sh "
                     "and accessibility-bus.sh" % var)
    return HomeScreenTest(args).run()


if __name__ == "__main__":
    sys.exit(main())

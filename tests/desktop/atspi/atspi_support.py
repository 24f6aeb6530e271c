"""What the AT-SPI checks of the real executable share: waiting, the keyboard on the X display,
walking the accessibility tree, one run of the application (App), the fake desktop portal
(Portal), a copy of the executable that opens the test engine (TestInstall) or the build's own
executable with the real engine (RealInstall), the tray icon, its tooltip and menu (tray_icon,
tray_tooltip, open_tray_menu, tray_menu, menu_items), a notification service of our own
(NotificationServer) and the focus as a screen reader hears of it (FocusWatch).

The checks run inside scripts/private-session.sh, scripts/headless-display.sh and
scripts/accessibility-bus.sh (see tests/desktop/CMakeLists.txt).
"""
import os
import shutil
import subprocess
import tempfile
import time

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
        # With a tray host the tray icon is a window of the same name too (a small one, often
        # there before the window): the window is the large one.
        large = [i for i in ids if self._area(i) >= 200 * 200]
        return large[0] if large else None

    @staticmethod
    def _area(window):
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                               capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
        return int(values.get("WIDTH", 0)) * int(values.get("HEIGHT", 0))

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

    def tab_to(self, name, start="Name"):
        """A detail-screen row below the fold is out of the accessible tree until shown: Tab from
        the row `start` (showing) until `name` has the focus, which scrolls it into view."""
        self.wait_for(start, "list item").queryComponent().grabFocus()
        wait_until("%r to take the focus" % start, lambda: self.focused() == start)
        for _ in range(20):
            if self.focused() == name:
                break
            before = self.focused()
            key("Tab")
            wait_until("Tab to move the focus from %r" % before, lambda: self.focused() != before)
        check(self.focused() == name, "Tab from %r never reached %r" % (start, name))
        return self.wait_for(name, "list item")

    def close_drawer(self):
        """Escape closes the settings drawer. A dialog above it leaves the accessible tree as its
        closing transition starts, so an Escape sent at once may still reach that dialog: it is
        sent again while the drawer stays."""
        for _ in range(3):
            key("Escape")
            try:
                self.wait_gone("Privacy", timeout=3)
                return
            except Failure:
                pass
        self.wait_gone("Privacy")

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

    def wait_ended(self, timeout):
        """The process's exit status once it has ended by itself within timeout seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the application did not end within %.0f s" % timeout)

    def stop(self):
        """SIGTERM, as a logout sends it; returns the exit status (None when it had to be killed)."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return None
        return self.process.returncode


class Portal:
    """The fake desktop portal, answering one colour scheme."""

    def __init__(self, scheme, opened=None):
        """`opened`: a file where the portal's OpenURI writes the addresses it is asked to open."""
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "desktop_portal.py"),
                                         str(scheme)] + ([opened] if opened else []),
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        check(line == "ready", "the fake desktop portal did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


class _Install:
    """A temporary folder for one test's files and the application's output (`log`)."""

    def __init__(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.log = open(os.path.join(self.tmp, "app.log"), "w+")

    def output(self, tail=4000):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-tail:]

    def remove(self):
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class TestInstall(_Install):
    """The executable copied to a fresh folder with what it finds beside it (assets) and its QML
    modules (../lib/qml: the chart's plugin) but no engine at ../lib, so it opens the test engine
    that LD_LIBRARY_PATH names instead of the real one: no root, no tun device. `env` starts it;
    `log` collects its output."""

    def __init__(self, executable, engine_dir, prefix):
        super().__init__(prefix)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        self.executable = os.path.join(bin_dir, "tessaway")
        shutil.copy2(executable, self.executable)
        assets = os.path.join(os.path.dirname(executable), "assets")
        if os.path.isdir(assets):
            shutil.copytree(assets, os.path.join(bin_dir, "assets"))
        qml = os.path.join(os.path.dirname(executable), "..", "lib", "qml")
        if os.path.isdir(qml):
            shutil.copytree(qml, os.path.join(self.tmp, "lib", "qml"))
        self.env = dict(os.environ, QT_QPA_PLATFORM="xcb", LD_LIBRARY_PATH=engine_dir,
                        TESTENGINE_LOG=os.path.join(self.tmp, "engine.log"))


class RealInstall(_Install):
    """The build's executable where it was built, so it opens the real engine in <its
    folder>/../lib (build/lib), as an installed application opens its own. `env` starts it;
    `log` collects its output."""

    def __init__(self, executable, prefix):
        super().__init__(prefix)
        self.executable = executable
        self.env = dict(os.environ, QT_QPA_PLATFORM="xcb")
        # Nothing that could put another engine before the one beside the executable.
        self.env.pop("LD_LIBRARY_PATH", None)


class FocusWatch:
    """The objects that take the keyboard focus, in order, as the accessibility registry announces
    them to a screen reader (object:state-changed:focused). Popup menus are not children of the
    application's accessible object (Qt leaves popups out of that list): a screen reader meets
    their items only through these announcements."""

    def __init__(self):
        self.focused = []
        pyatspi.Registry.registerEventListener(self._on_event, "object:state-changed:focused")

    def _on_event(self, event):
        if event.detail1:
            self.focused.append(event.source)

    def wait_for(self, name, role=None, timeout=TIMEOUT):
        """The object named `name` once it has taken the focus."""
        from gi.repository import GLib
        context = GLib.MainContext.default()

        def probe():
            while context.iteration(False):
                pass
            for acc in self.focused:
                if acc.name == name and (role is None or role_of(acc) == role):
                    return acc
            return None
        try:
            return wait_until("%s named %r to take the focus" % (role or "an object", name), probe, timeout)
        except Failure as e:
            raise Failure("%s (focused meanwhile: %s)" % (e, [(role_of(a), a.name) for a in self.focused]))

    def wait_for_role(self, role, timeout=TIMEOUT):
        """The first object of `role` to take the focus."""
        from gi.repository import GLib
        context = GLib.MainContext.default()

        def probe():
            while context.iteration(False):
                pass
            return next((acc for acc in self.focused if role_of(acc) == role), None)
        return wait_until("a %s to take the focus" % role, probe, timeout)

    def stop(self):
        pyatspi.Registry.deregisterEventListener(self._on_event, "object:state-changed:focused")


def tray_icon():
    """The application's icon in the tray host (trayer, scripts/headless-display.sh --tray): the
    XEmbed window docked in it, as (window id, width, height), or None."""
    import re
    trayers = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                             capture_output=True, text=True).stdout.split()
    for t in trayers:
        tree = run("xwininfo", "-children", "-id", t)
        m = re.search(r"^\s+(0x[0-9a-f]+) .*\b(\d+)x(\d+)\+", tree, re.MULTILINE)
        if m:
            return m.group(1), int(m.group(2)), int(m.group(3))
    return None


def open_tray_menu(app, button=1):
    """A click (left: 1, right: 3) on the application's icon in the tray host, as a user pops up
    the tray menu. Returns once the menu's window shows."""
    def windows():
        return len(subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.process.pid)],
                                  capture_output=True, text=True).stdout.split())

    window, width, height = wait_until("an icon docked in the tray host", tray_icon)
    before = windows()
    # A middle click first: a left press soon after an earlier one would be a double click,
    # which pops nothing up.
    run("xdotool", "mousemove", "--window", window, str(width // 2), str(height // 2),
        "click", "2", "click", str(button))
    wait_until("the tray menu to show", lambda: windows() > before)
    # The menu takes the keyboard once shown: a round trip to the X server and a moment.
    run("xdotool", "getactivewindow")
    time.sleep(0.3)


def tray_menu(app, button=1):
    """Opens the tray menu with a click (left: 1, right: 3) and returns its accessible object
    once the keyboard is in it. Popup menus are no children of the application's accessible
    object: the menu is met through its first item taking the focus (Down)."""
    watch = FocusWatch()
    try:
        open_tray_menu(app, button)
        key("Down")
        item = watch.wait_for_role("menu item")
    finally:
        watch.stop()
    return item.parent


def menu_items(menu):
    """The names of a menu's items, top to bottom (separators left out)."""
    items = [menu.getChildAtIndex(i) for i in range(menu.childCount)]
    return [acc.name for acc in items if acc is not None and role_of(acc) == "menu item" and acc.name]


def tray_tooltip(app, timeout=TIMEOUT):
    """The text of the tray icon's tooltip: the pointer rests on the icon until the tooltip (a
    "tool tip" of the application's accessible tree) shows, then leaves it."""
    window, width, height = wait_until("an icon docked in the tray host", tray_icon)

    def tip():
        for acc in descendants(app.root):
            if role_of(acc) == "tool tip" and acc.name:
                return acc.name
        return None
    # Off the icon first (the tray host sits at the top-right corner): a tooltip only comes for
    # a pointer that arrives.
    away = ("xdotool", "mousemove", "0", "0")
    run(*away)
    time.sleep(0.2)
    # Then a move within the icon, as a hand does: Qt wakes its tooltip on a pointer motion, and
    # a jump onto the icon after an earlier tooltip brings none.
    run("xdotool", "mousemove", "--window", window, str(width // 2), str(height // 2))
    time.sleep(0.1)
    run("xdotool", "mousemove_relative", "1", "1")
    try:
        return wait_until("the tray icon's tooltip", tip, timeout)
    finally:
        run(*away)
        wait_until("the tooltip to go", lambda: tip() is None)


class NotificationServer:
    """The notification service of our own (notification_server.py) on the session bus: what
    the application sent, and clicks on it."""

    def __init__(self):
        import json
        import threading
        self.sent = []
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_server.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        check(line == "ready", "the notification server did not start")

        def read():
            for out in self.process.stdout:
                self.sent.append(json.loads(out))
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def summaries(self):
        return [n["summary"] for n in self.sent]

    def wait_for(self, summary, timeout=TIMEOUT):
        return wait_until("a notification %r (sent: %s)" % (summary, self.summaries()),
                          lambda: next((n for n in self.sent if n["summary"] == summary), None), timeout)

    def click(self, notification, action="default"):
        self.process.stdin.write("click %d %s\n" % (notification["id"], action))
        self.process.stdin.flush()

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def report_failure(error, app, install, screenshot):
    """Prints what a failed check needs to be understood: the error, the accessible objects
    showing, a screenshot of the window and the end of the application's output."""
    import sys
    import traceback
    print("FAIL: %s" % error, file=sys.stderr)
    traceback.print_exc()
    if app and app.process.poll() is None:
        sys.stderr.write("--- accessible objects showing ---\n%s\n" % "\n".join(dump(app.root)))
        try:
            app.screenshot(screenshot)
        except Exception:
            pass
    sys.stderr.write("--- application output ---\n" + install.output())


def parse_arguments(description, engine_dir=True):
    """--executable, --engine-dir (unless engine_dir is false) and --screenshots, made absolute;
    exits unless the display and the session bus are there."""
    import argparse
    import sys
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--executable", required=True)
    if engine_dir:
        parser.add_argument("--engine-dir", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    # The loader skips relative LD_LIBRARY_PATH entries (they name the current directory).
    for name in ("executable", "engine_dir", "screenshots") if engine_dir else ("executable", "screenshots"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for var in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        if not os.environ.get(var):
            sys.exit("%s is not set: run inside scripts/private-session.sh, headless-display.sh "
                     "and accessibility-bus.sh" % var)
    return args

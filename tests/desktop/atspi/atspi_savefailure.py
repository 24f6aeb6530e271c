#!/usr/bin/python3
"""A save that fails on a full disk, as a screen-reader user meets it on the real executable
(copied away from build/lib, so it opens the test engine), with its settings folder
($XDG_DATA_HOME/tessaway) on a small tmpfs of the test's own:

1. a first start, with room;
2. the disk filled: a profile added shows its row, and the window's alert says "Could not save
   settings: No space left on device", the row's line "Not saved: ..."; a light screenshot;
3. "Exit" from the tray menu: the status is 74 (not 0), standard error says the settings could
   not be saved, and a desktop notification says it too;
4. room again and a new start (the desktop now prefers dark): the profile is gone, as the exit
   said, and no alert shows;
5. the disk filled again and a profile added (alert; a dark screenshot), then room again and
   SIGTERM: the exit's own retry stores it, the status is 0, and the next start lists it.

Root only (the tmpfs is mounted in a mount namespace of its own, which this script enters by
running itself again under unshare); otherwise it ends with status 77, or fails under
TESSAWAY_REQUIRE_LAB=1. Runs inside scripts/private-session.sh, scripts/headless-display.sh
--tray and scripts/accessibility-bus.sh (see tests/desktop/CMakeLists.txt).

    atspi_savefailure.py --executable EXE --engine-dir DIR --screenshots DIR
"""
import errno
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from atspi_journey import NAME, JourneyTest
from atspi_support import (App, FocusWatch, NotificationServer, Portal, check, descendants, do_action, key,
                           open_tray_menu, parse_arguments, report_failure, role_of, wait_until)

MESSAGE = "Could not save settings: %s" % os.strerror(errno.ENOSPC)
NOTE = "Not saved: %s" % os.strerror(errno.ENOSPC)
STDERR = "Settings could not be saved: %s." % os.strerror(errno.ENOSPC)
UNSAVED_STATUS = 74
NAMESPACE_MARK = "TESSAWAY_SAVEFAILURE_NAMESPACE"


def skip(reason):
    if os.environ.get("TESSAWAY_REQUIRE_LAB") == "1":
        print("FAIL: %s (TESSAWAY_REQUIRE_LAB=1)" % reason, file=sys.stderr)
        sys.exit(1)
    print("SKIP: %s" % reason)
    sys.exit(77)


class SaveFailureTest(JourneyTest):
    def __init__(self, args):
        super().__init__(args)
        self.notifications = None
        self.disk = os.path.join(self.install.tmp, "data")
        self.fill = os.path.join(self.disk, "fill")
        os.makedirs(self.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", self.disk], check=True)
        # The settings folder is there before the disk fills: only the file's writes fail.
        os.makedirs(os.path.join(self.disk, "tessaway"), mode=0o700)
        self.install.env["XDG_DATA_HOME"] = self.disk

    def store_file(self):
        return os.path.join(self.disk, "tessaway", "settings.store")

    def fill_disk(self):
        fd = os.open(self.fill, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            check(e.errno == errno.ENOSPC, "filling the disk failed: %s" % e)
        finally:
            os.close(fd)

    def free_disk(self):
        os.unlink(self.fill)

    def alerts(self):
        return [a.name for a in descendants(self.app.root) if role_of(a) == "alert" and a.name]

    def shot(self, what):
        self.app.screenshot(os.path.join(self.args.screenshots, "atspi_savefailure-%s.png" % what))

    def stored(self):
        """The store file's bytes; None while there is none."""
        try:
            with open(self.store_file(), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def add_on_full_disk(self):
        before = self.stored()
        self.fill_disk()
        self.add_profile()
        wait_until("the alert %r (alerts: %s)" % (MESSAGE, self.alerts()), lambda: MESSAGE in self.alerts())
        row = self.app.wait_for(NAME, "list item")
        wait_until("the row's line to read %r (it reads %r)" % (NOTE, row.description),
                   lambda: NOTE in self.app.find(NAME, "list item").description)
        check(self.stored() == before, "the store file changed on a full disk")

    def exit_from_tray(self):
        watch = FocusWatch()
        try:
            open_tray_menu(self.app)
            key("Up")
            exit_item = watch.wait_for("Exit", "menu item")
        finally:
            watch.stop()
        do_action(exit_item, "Press")
        return self.app.wait_ended(15)

    def run(self):
        try:
            self.notifications = NotificationServer()
            self.portal = Portal(2)  # the desktop prefers light
            self.start()

            # 2. A profile added on a full disk: told at once, the row stays.
            self.add_on_full_disk()
            self.shot("message-light")

            # 3. Exit with the change unsaved.
            log_end = len(self.install.output(10 ** 7))
            status = self.exit_from_tray()
            check(status == UNSAVED_STATUS, "Exit with a change unsaved ended with status %s" % status)
            said = self.install.output(10 ** 7)[log_end:]
            check(STDERR in said, "Exit did not say the settings were not saved; it printed:\n%s" % said)
            note = self.notifications.wait_for("Settings not saved")
            check(STDERR in note["body"], "the notification reads %r" % note["body"])

            # 4. Room again, a new start: the change is gone, as the exit said.
            self.free_disk()
            self.app = None
            self.portal.stop()
            self.portal = Portal(1)  # the desktop prefers dark from here on
            self.start()
            wait_until("the dark theme", lambda: self.app.background_lightness() < 80)
            check(self.app.rows() == [], "rows after the unsaved exit: %s" % self.app.rows())
            check(not self.alerts(), "alerts after a new start: %s" % self.alerts())

            # 5. Full again: added, then room; the exit's retry stores it.
            self.add_on_full_disk()
            self.shot("message-dark")
            self.free_disk()
            status = self.app.stop()
            check(status == 0, "SIGTERM with room again ended with status %s" % status)
            self.app = None
            self.start()
            wait_until("the row %r after the exit stored it (rows: %s)" % (NAME, self.app.rows()),
                       lambda: self.app.rows() == [NAME])
            check(not self.alerts(), "alerts after a new start: %s" % self.alerts())
            print("PASS: atspi_savefailure")
            return 0
        except Exception as e:
            report_failure(e, self.app, self.install,
                           os.path.join(self.args.screenshots, "atspi_savefailure-failure.png"))
            return 1
        finally:
            if self.app:
                self.app.stop()
            if self.portal:
                self.portal.stop()
            if self.notifications:
                self.notifications.stop()
            subprocess.run(["umount", "-l", self.disk])
            self.install.remove()


def main():
    args = parse_arguments("A save that fails on a full disk, over AT-SPI")
    if os.environ.get(NAMESPACE_MARK) != "1":
        if os.geteuid() != 0:
            skip("mounting the test's tmpfs needs root")
        # A mount namespace of this test's own: the tmpfs is nobody else's and goes with it.
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        try:
            return subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                                   sys.executable] + sys.argv, env=env).returncode
        except OSError as e:
            skip("unshare could not run: %s" % e)
    return SaveFailureTest(args).run()


if __name__ == "__main__":
    sys.exit(main())

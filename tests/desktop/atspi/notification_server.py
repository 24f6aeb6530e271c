#!/usr/bin/python3
"""A notification service of our own on the session bus (org.freedesktop.Notifications), for
the tests that drive the real executable: each Notify is printed as one JSON line
{"id", "replaces", "summary", "body", "actions"} on stdout; a line "click ID ACTION" on stdin
sends ActionInvoked(ID, ACTION) as a notification daemon does when the user clicks. Prints
"ready" once it owns the name and runs until stdin closes or it is ended.

    notification_server.py

Needs only python3-gi (Gio), which python3-pyatspi pulls in.
"""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"


def main():
    loop = GLib.MainLoop()
    state = {"next": 0, "conn": None}

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "Notify":
            _app, replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
            if not replaces:
                state["next"] += 1
            nid = replaces or state["next"]
            print(json.dumps({"id": nid, "replaces": replaces, "summary": summary, "body": body,
                              "actions": actions}), flush=True)
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "tessaway", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_bus(conn, _name):
        state["conn"] = conn
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        conn.register_object(PATH, info, on_call, None, None)

    def on_name(_conn, _name):
        print("ready", flush=True)

    def on_lost(_conn, _name):
        print("notification_server.py: %s is taken" % NAME, file=sys.stderr)
        loop.quit()

    def on_input(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 3 and words[0] == "click" and state["conn"]:
            state["conn"].emit_signal(None, PATH, NAME, "ActionInvoked",
                                      GLib.Variant("(us)", (int(words[1]), words[2])))
            state["conn"].flush_sync(None)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

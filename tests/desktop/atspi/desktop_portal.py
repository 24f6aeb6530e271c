#!/usr/bin/python3
"""A stand-in for the XDG desktop portal's settings on the session bus: answers
org.freedesktop.portal.Settings.Read("org.freedesktop.appearance", "color-scheme") with the
scheme given on the command line (1 dark, 2 light, 0 no preference), wrapped in a variant
twice as current portals do. Any other setting is unknown. With OPENED, it also answers
org.freedesktop.portal.OpenURI.OpenURI, writing each address it is asked to open on a line of
that file (and opening nothing). Prints "ready" once it owns org.freedesktop.portal.Desktop and
runs until it is ended.

    desktop_portal.py SCHEME [OPENED]

Needs only python3-gi (Gio), which python3-pyatspi pulls in.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

OPEN_URI = """
<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="uri" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    scheme = int(sys.argv[1])
    opened = sys.argv[2] if len(sys.argv) > 2 else None
    loop = GLib.MainLoop()

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        namespace, key = params.unpack() if method == "Read" else ("", "")
        if (namespace, key) == ("org.freedesktop.appearance", "color-scheme"):
            value = GLib.Variant("v", GLib.Variant("u", scheme))
            invocation.return_value(GLib.Variant("(v)", (value,)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")

    def on_open(_conn, _sender, _path, _iface, _method, params, invocation):
        _parent, uri, _options = params.unpack()
        with open(opened, "a") as f:
            f.write(uri + "\n")
        invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/portal/desktop/request/1_1/t",)))

    def on_property(*_args):
        return GLib.Variant("u", 1)

    def on_bus(conn, _name):
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        conn.register_object("/org/freedesktop/portal/desktop", info, on_call, on_property, None)
        if opened:
            open_info = Gio.DBusNodeInfo.new_for_xml(OPEN_URI).interfaces[0]
            conn.register_object("/org/freedesktop/portal/desktop", open_info, on_open, None, None)

    def on_name(_conn, _name):
        print("ready", flush=True)

    def on_lost(_conn, _name):
        print("desktop_portal.py: org.freedesktop.portal.Desktop is taken", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())

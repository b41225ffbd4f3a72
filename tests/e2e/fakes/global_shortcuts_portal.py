"""A desktop's GlobalShortcuts portal, as far as a program uses it: owns
org.freedesktop.portal.Desktop on the session bus named by
DBUS_SESSION_BUS_ADDRESS and answers CreateSession and BindShortcuts through
request objects, as the real portal does.

Each call it receives is one JSON line on standard output. Lines on standard
input are orders: "activate ID" sends Activated for shortcut ID of the last
session. With --refuse it answers BindShortcuts with response 1 (the user
said no); with --no-registry it lacks org.freedesktop.host.portal.Registry,
as portals before 1.19 do."""

import json
import sys
import threading

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REGISTRY_XML = """
<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""

PORTAL_PATH = "/org/freedesktop/portal/desktop"


class Portal:
    def __init__(self, bus, refuse):
        self.bus = bus
        self.refuse = refuse
        self.session = None
        self.sessions = {}

    def report(self, **event):
        print(json.dumps(event), flush=True)

    def object_path_part(self, sender):
        return sender.lstrip(":").replace(".", "_")

    def respond_later(self, sender, token, response, results):
        path = f"{PORTAL_PATH}/request/{self.object_path_part(sender)}/{token}"

        def respond():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return False

        # After the method's own reply, as the real portal answers.
        GLib.idle_add(respond)
        return path

    def on_call(self, bus, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        if method == "CreateSession":
            options = args[0]
            handle = (f"{PORTAL_PATH}/session/{self.object_path_part(sender)}/"
                      f"{options['session_handle_token']}")
            self.session = handle
            self.sessions[handle] = bus.register_object(
                handle, Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0],
                self.on_session_call)
            self.report(call="CreateSession", options=options, session=handle)
            request = self.respond_later(sender, options["handle_token"], 0,
                                         {"session_handle": GLib.Variant("s", handle)})
        else:
            session, shortcuts, parent, options = args
            self.report(call="BindShortcuts", session=session, shortcuts=shortcuts,
                        parent_window=parent, options=options)
            bound = [(name, {"description": GLib.Variant("s", props["description"]),
                             "trigger_description": GLib.Variant(
                                 "s", props.get("preferred_trigger", ""))})
                     for name, props in shortcuts]
            request = self.respond_later(
                sender, options["handle_token"], 1 if self.refuse else 0,
                {} if self.refuse else {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
        invocation.return_value(GLib.Variant("(o)", (request,)))

    def on_registry_call(self, bus, sender, path, interface, method, parameters, invocation):
        app_id, options = parameters.unpack()
        self.report(call="Register", app_id=app_id, options=options)
        invocation.return_value(None)

    def on_session_call(self, bus, sender, path, interface, method, parameters, invocation):
        self.report(call="Close", session=path)
        bus.unregister_object(self.sessions.pop(path))
        invocation.return_value(None)

    def get_property(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 1)

    def activate(self, shortcut_id):
        self.bus.emit_signal(None, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts",
                             "Activated", GLib.Variant("(osta{sv})",
                                                       (self.session, shortcut_id, 0, {})))
        self.bus.flush_sync(None)


def main():
    refuse = "--refuse" in sys.argv
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(bus, refuse)
    bus.register_object(PORTAL_PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                        portal.on_call, portal.get_property, None)
    if "--no-registry" not in sys.argv:
        bus.register_object(PORTAL_PATH, Gio.DBusNodeInfo.new_for_xml(REGISTRY_XML).interfaces[0],
                            portal.on_registry_call)
    loop = GLib.MainLoop()

    def owned(*_):
        portal.report(event="ready")

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE, owned, None)

    def orders():
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["activate"]:
                GLib.idle_add(lambda name=words[1]: portal.activate(name) and False)
        GLib.idle_add(loop.quit)

    threading.Thread(target=orders, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()

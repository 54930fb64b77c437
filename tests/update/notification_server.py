#!/usr/bin/python3
"""A desktop's notification service for the launcher's tests, on the session bus that
DBUS_SESSION_BUS_ADDRESS names: each Notify call is written to the file given as a JSON
line of its arguments, before it is answered, and "ready" is printed once the service's
name is held."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.count = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        call = [str(app), int(replaces), str(icon), str(summary), str(body),
                [str(a) for a in actions], sorted(str(k) for k in hints), int(timeout)]
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(call) + "\n")
        self.count += 1
        return self.count

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    held = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Notifications(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del held, service


if __name__ == "__main__":
    main()

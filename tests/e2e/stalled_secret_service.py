#!/usr/bin/python3
"""A Secret Service that never answers, as a keyring daemon stuck behind a prompt or a hung disk
is: it owns org.freedesktop.secrets on the session bus, takes every call made to it and answers
none. Each call is appended to LOG as it comes, one a line: the monotonic time and the member.
Once it owns the name it writes "owned" to LOG.

Usage: stalled_secret_service.py LOG
"""

import sys
import time

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def main(log):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def held(_, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        with open(log, "a") as f:
            f.write("%.6f %s.%s\n" % (time.monotonic(), message.get_interface(),
                                      message.get_member()))
        # Handled, so that no one sends the caller an error in its place: the call stays open
        # until the caller gives up on it.
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(held)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        return 1
    with open(log, "a") as f:
        f.write("owned\n")
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

#!/usr/bin/python3
"""Start-up failures of the tray role that only the Linux desktop has: no display, no session bus.
Each ends like every other start-up failure, with exit code 101 and one line naming the cause.

Usage: startup_test.py BINARY
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import start_xvfb  # noqa: E402
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check




def main(binary):
    xvfb, display = start_xvfb()
    try:
        with tempfile.TemporaryDirectory() as home:
            base = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "DBUS_", "WEBKIT_", "DISPLAY", "WAYLAND_"))}
            base.update(HOME=home, XDG_CONFIG_DIRS=os.path.join(home, "xdg"),
                        ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1")
            with_bus = ["dbus-run-session", "--", binary]
            stale_bus = "unix:path=" + os.path.join(home, "gone", "bus")
            cases = [
                # (what, command, extra environment, the cause the line names)
                ("no display at all", with_bus, {}, "no display: neither WAYLAND_DISPLAY nor "
                 "DISPLAY is set"),
                ("a display that does not open", with_bus,
                 {"DISPLAY": ":4097", "GDK_BACKEND": "x11"}, "cannot open display :4097"),
                ("a session bus address whose socket is gone", [binary],
                 {"DISPLAY": display, "GDK_BACKEND": "x11", "DBUS_SESSION_BUS_ADDRESS": stale_bus},
                 "no session bus: "),
            ]
            for what, command, extra, cause in cases:
                done = subprocess.run(command, env=dict(base, **extra), capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL)
                lines = [line for line in done.stderr.splitlines()
                         if not line.startswith("dbus-daemon[")]
                check(done.returncode == 101, "%s: exit code 101 (got %d)" %
                      (what, done.returncode))
                check(len(lines) == 1 and
                      lines[0].startswith("error while building Pelmoran: " + cause),
                      "%s: one line naming the cause: %r" % (what, done.stderr))
                check(not os.path.exists(os.path.join(home, ".config")),
                      "%s: nothing was written" % what)
    finally:
        xvfb.terminate()
        xvfb.wait()
    return tally.exit_code("startup")


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))

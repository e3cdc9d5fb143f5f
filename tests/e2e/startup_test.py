#!/usr/bin/python3
"""Start-up failures of the tray role that only the Linux desktop has: no display, no session bus.
Each ends like every other start-up failure, with exit code 101 and one line naming the cause that
holds, after "error while building Pelmoran: ";
without a session bus no window shows and no bus is started for the app and left behind.

Usage: startup_test.py BINARY
"""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import children_of, start_xvfb, stop, visible_windows, wait_for  # noqa: E402
from private_bus import session_command, session_config  # noqa: E402
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check




def become_subreaper():
    """Orphans of the app (a bus that something started for it and left behind) become this
    process's children, where the test sees them, instead of init's."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def reap_others(keep):
    """Ends and reaps every child of this process but `keep`; returns their names."""
    left = [(pid, name) for pid, name in children_of(os.getpid()) if pid not in keep]
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    return [name for _, name in left]


def proc_list(pid, what):
    """A process's NUL-separated /proc file (environ, cmdline) as a list; empty once it is gone."""
    try:
        with open("/proc/%d/%s" % (pid, what), "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def user_bus(binary, env, runtime, xvfb, buses):
    """The bus that a systemd user session has, found only as the runtime folder's socket "bus"
    (no DBUS_SESSION_BUS_ADDRESS): the app starts on it, and names it to the processes it starts,
    so that none of them looks for a bus of its own."""
    bus = os.path.join(runtime, "bus")
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + session_config(buses), "--nofork",
                               "--address=unix:path=" + bus],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
    app = None
    try:
        if not check(wait_for(lambda: os.path.exists(bus), 10), "the user bus listens"):
            return
        env = dict(env, XDG_RUNTIME_DIR=runtime, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        app = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        windows = wait_for(lambda: app.poll() is not None or visible_windows(), 60)
        check(app.poll() is None and windows, "a bus found only as $XDG_RUNTIME_DIR/bus: the app "
              "starts and shows its window (exit %r)" % app.poll())
        named = ("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus).encode()

        # A helper that needs no bus (the block's compile on this first start) gets no
        # environment at all: with no bus named and no display, it has none to look for either.
        def no_bus_of_its_own(pid):
            environ = proc_list(pid, "environ")
            return named in environ or not [e for e in environ if e.startswith(
                (b"DBUS_SESSION_BUS_ADDRESS=", b"DISPLAY=", b"WAYLAND_DISPLAY="))]

        children = children_of(app.pid)
        check(children and all(no_bus_of_its_own(pid) for pid, _ in children) and
              [pid for pid, name in children if named in proc_list(pid, "environ")],
              "the processes that the app starts are given that bus, or none and no display: %r"
              % children)
    finally:
        if app is not None:
            stop(app)
        daemon.terminate()
        daemon.wait()
    # What the user bus started is left to this process too: a session bus is the one that
    # dbus-launch would have started for the app.
    own = [(pid, name) for pid, name in children_of(os.getpid())
           if name == "dbus-launch" or b"--session" in proc_list(pid, "cmdline")]
    left = reap_others({xvfb.pid})
    check(not own, "a bus found only as $XDG_RUNTIME_DIR/bus: no session bus of the app's own "
          "left behind: %r of %r" % (own, left))


def main(binary):
    check(become_subreaper(), "the test sees what the app leaves behind")
    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display  # where the test looks for windows
    try:
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as buses:
            base = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "DBUS_", "WEBKIT_", "DISPLAY", "WAYLAND_"))}
            base.update(HOME=home, XDG_CONFIG_DIRS=os.path.join(home, "xdg"),
                        ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1")
            runtime = os.path.join(home, "run")
            os.mkdir(runtime, 0o700)
            with_bus = [*session_command(buses), binary]
            stale_bus = "unix:path=" + os.path.join(home, "gone", "bus")
            x11 = {"DISPLAY": display, "GDK_BACKEND": "x11"}
            built = "error while building Pelmoran: "
            no_bus = built + "no session bus: DBUS_SESSION_BUS_ADDRESS is "
            cases = [
                # (what, command, extra environment, the line after "Pelmoran: start-up: ", whole
                # or, ending in ": ", its beginning)
                ("no display at all", with_bus, {}, built + "no display: neither WAYLAND_DISPLAY "
                 "nor DISPLAY is set"),
                ("a display that does not open", with_bus,
                 {"DISPLAY": ":4097", "GDK_BACKEND": "x11"}, built + "cannot open display :4097"),
                ("a session bus address whose socket is gone", [binary],
                 dict(x11, DBUS_SESSION_BUS_ADDRESS=stale_bus), built + "no session bus: "),
                # GLib and libdbus would start a bus of their own through dbus-launch.
                ("no session bus, with an X display", [binary], dict(x11, XDG_RUNTIME_DIR=runtime),
                 no_bus + "not set, and XDG_RUNTIME_DIR holds no bus socket of yours"),
                ("an empty session bus address, with an X display", [binary],
                 dict(x11, DBUS_SESSION_BUS_ADDRESS="", XDG_RUNTIME_DIR=runtime),
                 no_bus + "empty, and XDG_RUNTIME_DIR holds no bus socket of yours"),
                ("no session bus and no runtime folder", [binary], x11,
                 no_bus + "not set, and XDG_RUNTIME_DIR is not set"),
                ("an empty session bus address and an empty runtime folder", [binary],
                 dict(x11, DBUS_SESSION_BUS_ADDRESS="", XDG_RUNTIME_DIR=""),
                 no_bus + "empty, and XDG_RUNTIME_DIR is empty"),
                ("no session bus and a relative runtime folder", [binary],
                 dict(x11, XDG_RUNTIME_DIR="run"),
                 no_bus + "not set, and XDG_RUNTIME_DIR (run) is not an absolute path"),
            ]
            for what, command, extra, cause in cases:
                app = subprocess.Popen(command, env=dict(base, **extra), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True,
                                       stdin=subprocess.DEVNULL)
                # An app that found a bus shows its window; one that ends, ends at once.
                wait_for(lambda: app.poll() is not None or visible_windows(), 60)
                windows = visible_windows()
                if app.poll() is None:
                    app.kill()
                _, err = app.communicate()
                lines = [line for line in err.splitlines() if not line.startswith("dbus-daemon[")]
                left = reap_others({xvfb.pid})
                check(app.returncode == 101, "%s: exit code 101 (got %d)" %
                      (what, app.returncode))
                line = "Pelmoran: start-up: " + cause
                check(len(lines) == 1 and (lines[0].startswith(line) if line.endswith(": ")
                                           else lines[0] == line),
                      "%s: one line naming the cause: %r" % (what, err))
                check(not os.path.exists(os.path.join(home, ".config")) and
                      not os.path.exists(os.path.join(home, ".dbus")),
                      "%s: nothing was written" % what)
                # dbus-run-session's own bus is its to end.
                stray = [n for n in left if n.startswith("dbus")] if command[0] == binary else []
                check(windows == [] and stray == [],
                      "%s: no window, and no bus left behind: %r %r" % (what, windows, left))
            user_bus(binary, dict(base, **x11), runtime, xvfb, buses)
    finally:
        xvfb.terminate()
        xvfb.wait()
    return tally.exit_code("startup")


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))

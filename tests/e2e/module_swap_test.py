#!/usr/bin/python3
"""A package upgrade replaces the program's modules under an app that runs on: the app never runs
a module of another version. The program runs from a copy of its tree whose modules are links to
the built ones, so that the test can put the next version's probe module in place of this one's,
as dpkg does: by a rename over the old file.

- Replaced before the first probe: the probe refuses the module, says so in one line, and finds
  the address unreachable; it runs again once the app restarts.
- Replaced after the first probe: the module loaded then keeps serving.
- The tray module replaced before a start: the start ends with 101 and one line that says to
  reinstall.

The next build's probe module is of the same version as the program, built from other sources,
as a distribution's rebuild with a patch would be.

Usage: module_swap_test.py BINARY NEXT_PROBE_MODULE PROGRAM_BUILD NEXT_BUILD
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import (Vault, danger_pixels, make_certs, screenshot, start_vault,  # noqa: E402
                      start_xvfb, stop, type_into, visible_windows, wait_for)
from private_bus import session_command  # noqa: E402
from tally import Tally  # noqa: E402

PROBE = "libpelmoran-probe.so"
TRAY = "libpelmoran-tray.so"
tally = Tally()
check = tally.check


def stage(tmp, binary):
    """A copy of the program in tmp/bin, and beside it its folders of modules and helpers as the
    build tree lays them out, each module or helper a link to the built one. Returns the copy and
    its folder of modules."""
    bindir = os.path.join(tmp, "bin")
    os.mkdir(bindir)
    copy = os.path.join(bindir, "pelmoran-desktop")
    shutil.copy2(binary, copy)
    built = os.path.dirname(binary)
    modules = None
    for folder in ("lib", "libexec"):
        source = os.path.join(os.path.dirname(built), folder, "pelmoran-desktop")
        if not os.path.isdir(source):
            continue
        target = os.path.join(tmp, folder, "pelmoran-desktop")
        os.makedirs(target)
        for name in os.listdir(source):
            os.symlink(os.path.join(source, name), os.path.join(target, name))
        if folder == "lib":
            modules = target
    return copy, modules


def replace(link, target):
    """As an upgrade replaces a file: the new one renamed over the old."""
    os.symlink(target, link + ".new")
    os.rename(link + ".new", link)


def said(path):
    with open(path) as f:
        return f.read().splitlines()


def probes(app_log, port, n, refused_line, said_once=False):
    """Types the test vault's address into the setup window `n` times, each once the probe before
    it has said its line (a refused module is said once: `said_once` then waits only a little for
    the later ones). Returns the lines of the log."""
    setup = wait_for(visible_windows, 60)
    if not check(len(setup) == 1, "the app shows its setup window"):
        return said(app_log)
    tls = "Pelmoran: probe: https://127.0.0.1:%d: " % port

    def answered():
        return sum(1 for line in said(app_log) if line.startswith(tls) or line == refused_line)

    # The line is said before the page hears the answer; until the page has shown its sentence,
    # its button is disabled and a Return in the field submits nothing.
    shot = app_log + ".png"

    def sentence_shown():
        screenshot(shot)
        return danger_pixels(shot) > 50

    # The sentence of the probe before may still be on the screen while the page has already
    # cleared it and disabled the button (its repaint comes late on a loaded machine): a Return
    # that met the disabled button submitted nothing, and the address is typed again. Only once
    # no answer came in the whole wait, so no probe is asked twice.
    before = answered()
    for i in range(n):
        for _ in range(1 if said_once else 3):
            type_into(setup[0], "127.0.0.1:%d" % port)
            if wait_for(lambda: answered() > before + i, 5 if said_once and i > 0 else 30):
                wait_for(sentence_shown, 15)
                break
    return said(app_log)


def run_app(copy, env, log):
    return subprocess.Popen([copy], env=env, stdout=subprocess.DEVNULL, stderr=open(log, "w"),
                            stdin=subprocess.DEVNULL)


def inner(binary, next_probe, program_build, next_build):
    tmp = tempfile.mkdtemp(prefix="pelmoran-swap-")
    try:
        make_certs(tmp)
        # A vault whose certificate nobody trusts: the probe module, when it runs, says what TLS
        # found in a line of its own, so the line shows which module answered.
        server = start_vault(tmp, Vault, "untrusted")
        port = server.server_address[1]
        copy, modules = stage(tmp, binary)
        if not check(modules is not None, "the build tree has its folder of modules"):
            return 1
        probe = os.path.join(modules, PROBE)
        original = os.readlink(probe)
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WEBKIT_"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(tmp, "xdg"),
                   ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        tls = "Pelmoran: probe: https://127.0.0.1:%d: " % port
        refused = ("Pelmoran: probe: %s is %s, the program %s: an upgrade replaced it, and it "
                   "runs once Pelmoran restarts" % (PROBE, next_build, program_build))

        # Replaced before the first probe.
        log = os.path.join(tmp, "before.log")
        app = run_app(copy, env, log)
        try:
            wait_for(visible_windows, 60)
            replace(probe, next_probe)
            lines = probes(log, port, 2, refused, said_once=True)
        finally:
            stop(app)
        check(lines.count(refused) == 1 and not [line for line in lines if line.startswith(tls)],
              "a probe module replaced before the first probe is refused, in one line, and "
              "never runs: %r" % lines)

        # Replaced after the first probe, by the next version: the loaded one keeps serving.
        replace(probe, original)
        log = os.path.join(tmp, "after.log")
        app = run_app(copy, env, log)
        try:
            first = probes(log, port, 1, refused)
            replace(probe, next_probe)
            lines = probes(log, port, 2, refused)
        finally:
            stop(app)
        check([line for line in first if line.startswith(tls)] and
              len([line for line in lines if line.startswith(tls)]) == 3 and
              not [line for line in lines if next_build in line],
              "once loaded, the probe module keeps serving after an upgrade replaced its file: "
              "%r" % lines)

        # The tray module replaced before a start: by the next version's, and by a library that
        # names no version (as a module of a build before versions were checked).
        libc = next(line.split()[-1] for line in open("/proc/self/maps")
                    if "/libc.so" in line or "/libc-" in line)
        tray = os.path.join(modules, TRAY)
        for what, module, cause in (
                ("the next build's", next_probe, next_build),
                ("one that names no version", libc, "of a build that names no version")):
            replace(tray, module)
            done = subprocess.run([copy], env=env, capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
            # A restart would load the same files: only a new install makes them one build.
            expected = ("Pelmoran: start-up: %s is %s, the program %s: the program and its "
                        "modules are from different builds; reinstall Pelmoran"
                        % (TRAY, cause, program_build))
            check(done.returncode == 101 and done.stderr.splitlines() == [expected],
                  "a tray module that is %s ends the start with 101 and one line: %d %r"
                  % (what, done.returncode, done.stderr))
        server.shutdown()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return tally.exit_code("module swap")


def outer(binary, next_probe, program_build, next_build):
    xvfb, display = start_xvfb()
    bus = tempfile.mkdtemp(prefix="pelmoran-swap-bus-")
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "DISPLAY"))}
        env["DISPLAY"] = display
        done = subprocess.run([*session_command(bus), sys.executable, os.path.abspath(__file__),
                               "--inner", binary, next_probe, program_build, next_build],
                              env=env, timeout=300)
        return done.returncode
    finally:
        shutil.rmtree(bus, ignore_errors=True)
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:6]))
    sys.exit(outer(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), *sys.argv[3:5]))

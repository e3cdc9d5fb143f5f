#!/usr/bin/python3
"""The endpoint's block that cannot be set up leaves no dead window: with a file where its folder
goes, the data folder on a disk with no room, or its compile helper killed, the vault window
opens, one line says why in those words (under the block's own label), nothing of the vault is
asked for, and once the cause is gone the app sets the block up by itself and loads the vault
page, with no restart. Two starts at once on one HOME, the block not yet compiled, leave one
instance, which loads the vault page, and never a failed block: PELMORAN_ROUNDS rounds (3 unless
set).

Usage: block_failure_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME, whose data folders lie on a small disk.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import (Sandbox, click_tray_item, stop, visible_windows,  # noqa: E402
                      wait_for)
from tally import Tally  # noqa: E402
from vault_not_ready_test import (LONGEST_BACK_OFF, App, World, lines_of, painted,  # noqa: E402
                                  requests)

tally = Tally()
check = tally.check

# The disk under the data folders, and the room left on it when it is full.
DISK = "16m"
LEFT = 8 * 1024


def data_folders():
    return os.path.join(os.environ["HOME"], ".local", "share")


def block_folder():
    return os.path.join(data_folders(), "com.pelmoran.desktop", "webview-filters")


def vault_asked(since):
    """Every request of the vault app's pages since `since`."""
    with World.lock:
        return [path for when, path in World.log if when > since and path.startswith("/app")]


# How soon a load asked for once the cause is gone sets the block up and runs the page: well
# within the back-off that the failures in a row reached by then.
LOAD_WITHIN = 8
# The program's name for the block's compile helper, its first argument as the app starts it.
COMPILE_HELPER = b"pelmoran-block-compile"
# The temporary folder of a compile under way, beside the block's folder.
SCRATCH = ".block-compile-"


def block_lines(lines):
    return [line for line in lines if line.startswith("Pelmoran: endpoint block: ")]


def says_why(app, name, why):
    """The window opens and one line says why the block is not set up, in words that hold `why`."""
    check(wait_for(visible_windows, 60), "%s: the vault window opens" % name)
    check(wait_for(lambda: block_lines(app.lines()), 30),
          "%s: a line says why: %r" % (name, app.lines()))
    said = block_lines(app.lines())
    check(said and why in said[0],
          "%s: in words that name the cause (%r): %r" % (name, why, said))
    check(not any("PIN store" in line for line in app.lines()),
          "%s: no line speaks of the PIN store: %r" % (name, app.lines()))


def runs_after(app, name, since, within, how=""):
    """The vault page runs after `since` and is shown, and the run of failures had one line."""
    ran = lambda: [when for when in requests("/report?tick") if when > since]  # noqa: E731
    check(wait_for(ran, within),
          "%s: once the cause is gone the vault page runs, with no restart%s" % (name, how))
    if ran():
        print("measured: %s: the vault page ran %.1f s after the cause went"
              % (name, ran()[0] - since), flush=True)
    check(wait_for(painted, 20), "%s: and it is shown" % name)
    said = block_lines(app.lines())
    check(len(said) == 1, "%s: one line for the run: %r" % (name, said))
    check(app.process.poll() is None, "%s: the app still runs" % name)


def compile_helpers(parents, but=()):
    """The block's compile helpers that the processes `parents` run now, but those in `but`: once
    started from the app's program, a helper shows its own name as its first argument."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in but:
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            if int(stat[stat.rfind(")") + 2:].split()[1]) not in parents:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if f.read().startswith(COMPILE_HELPER + b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue  # ended meanwhile
    return found


def scratch_folders():
    try:
        return [name for name in os.listdir(os.path.dirname(block_folder()))
                if name.startswith(SCRATCH)]
    except OSError:
        return []


def soon(predicate, seconds):
    """wait_for, looking often: a compile takes about a second."""
    return wait_for(predicate, seconds, every=0.005)


def helper_started(parent, but=(), seconds=60):
    """The pid of a compile helper of `parent`'s that starts within `seconds`, or None."""
    found = soon(lambda: compile_helpers((parent,), but), seconds)
    return found[0] if found else None


def comes_back(binary, name, why, cause_gone, lock):
    """The app starts while the block cannot be set up for a cause that `why` names; once it is
    gone, the page runs after the back-off, or at once from "Lock now" with `lock`."""
    World.mode = "200"
    World.released.set()
    with App(binary, name) as app:
        says_why(app, name, why)
        asked = lambda: vault_asked(app.began)  # noqa: E731
        check(not wait_for(asked, 8),
              "%s: nothing of the vault is asked for meanwhile: %r" % (name, asked()))
        # Past the first tries of the back-off, whose next one is then seconds away: a lock's load
        # does not wait for it.
        time.sleep(8)
        cause_gone()
        gone = time.monotonic()
        if lock:
            check(click_tray_item(app.process.pid, "Lock now"),
                  "%s: the tray menu offers \"Lock now\"" % name)
        runs_after(app, name, gone, LOAD_WITHIN if lock else LONGEST_BACK_OFF + 20,
                   " (from the lock's load)" if lock else "")


def a_file_in_the_way(binary):
    os.makedirs(os.path.dirname(block_folder()), exist_ok=True)
    with open(block_folder(), "w") as f:
        f.write("not a folder")
    comes_back(binary, "file", "cannot be made: a file is in the way",
               lambda: os.remove(block_folder()), lock=True)


def a_full_disk(binary):
    # The block compiled by the run before is gone, so that this start compiles it.
    shutil.rmtree(block_folder())
    filler = os.path.join(data_folders(), "filler")
    room = os.statvfs(data_folders())
    with open(filler, "wb") as f:
        f.truncate(0)
        f.write(b"\0" * max(0, room.f_bavail * room.f_frsize - LEFT))
    comes_back(binary, "full", "is full (", lambda: os.remove(filler), lock=False)


def a_killed_compile(binary):
    """The compile helper killed as it compiles the block at the app's start (its temporary folder
    made, the engine at work): said as a failure, the compile runs again after the back-off by
    itself and sweeps what the killed one left, and the page loads only once it did."""
    shutil.rmtree(block_folder(), ignore_errors=True)
    World.mode = "200"
    World.released.set()
    with App(binary, "killed") as app:
        killed = helper_started(app.process.pid)
        check(killed, "killed: the app starts the block's compile helper")
        if not killed:
            return
        compiling = soon(lambda: scratch_folders() or killed not in compile_helpers(
            (app.process.pid,)), 30)
        check(compiling and scratch_folders(),
              "killed: the helper compiles, in its temporary folder: %r" % scratch_folders())
        os.kill(killed, signal.SIGKILL)
        gone = time.monotonic()
        print("measured: killed: the helper was killed %.2f s after the app started"
              % (gone - app.began), flush=True)
        says_why(app, "killed", "the helper ended by signal 9")
        again = helper_started(app.process.pid, but=(killed,), seconds=LONGEST_BACK_OFF)
        check(again, "killed: the block is compiled again by itself")
        if again:
            print("measured: killed: compiled again %.1f s after the kill"
                  % (time.monotonic() - gone), flush=True)
        check(not vault_asked(app.began),
              "killed: nothing of the vault is asked for before the block is compiled again: %r"
              % vault_asked(app.began))
        runs_after(app, "killed", gone, LONGEST_BACK_OFF + 20)
        check(not scratch_folders(), "killed: the killed compile's temporary folder is gone: %r"
              % scratch_folders())


class HelperWatch:
    """The compile helpers that the processes `parents` start from now until `stop`, looked for in
    a thread of its own."""

    def __init__(self, parents):
        self.parents = parents
        self.seen = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.wait(0.005):
            self.seen.update(compile_helpers(self.parents))

    def stop(self):
        """How many helpers it saw."""
        self.done.set()
        self.thread.join()
        return len(self.seen)


def two_starts_at_once(binary, rounds):
    """Two instances started at once on one HOME whose block is not compiled yet: one hands over
    to the other and ends, and the window left runs the vault page in every round."""
    World.mode = "200"
    World.released.set()
    took = []
    compiles = []
    for n in range(rounds):
        shutil.rmtree(block_folder(), ignore_errors=True)
        name = "both-%d" % n
        with App(binary, name) as app:
            other_stderr = os.path.join(os.environ["E2E_STATE"], name + "-other-stderr.txt")
            with open(other_stderr, "wb") as stderr:
                other = subprocess.Popen([binary], stderr=stderr)
            helpers = HelperWatch((app.process.pid, other.pid))
            try:
                both = (app.process, other)
                check(wait_for(lambda: any(p.poll() is not None for p in both), 60),
                      "%s: one instance hands over and ends" % name)
                ended = [p for p in both if p.poll() is not None]
                check(len(ended) == 1 and ended[0].returncode == 0,
                      "%s: one instance ends, with 0: %r" % (name, [p.poll() for p in both]))
                ran = lambda: [w for w in requests("/report?tick") if w > app.began]  # noqa
                check(wait_for(ran, 60), "%s: the window left runs the vault page" % name)
                compiles.append(helpers.stop())
                if ran():
                    took.append(ran()[0] - app.began)
                check(wait_for(painted, 20), "%s: and it is shown" % name)
                said = block_lines(app.lines() + lines_of(other_stderr))
                check(not said, "%s: the block is not left failed: %r" % (name, said))
                check(len([p for p in both if p.poll() is None]) == 1,
                      "%s: one instance still runs" % name)
            finally:
                helpers.stop()
                stop(other)
    if took:
        print("measured: two starts at once, %d rounds, %d loaded the vault page; from the "
              "start to its run: fastest %.1f s, median %.1f s, slowest %.1f s; compile helpers "
              "seen per round: %r"
              % (rounds, len(took), min(took), statistics.median(took), max(took), compiles),
              flush=True)


# Two starts at once: a few rounds in the suite, more when asked for.
ROUNDS = int(os.environ.get("PELMORAN_ROUNDS", "3"))


def inner(binary):
    a_file_in_the_way(binary)
    a_full_disk(binary)
    a_killed_compile(binary)
    two_starts_at_once(binary, ROUNDS)
    return tally.exit_code("endpoint block")


def outer(binary):
    with Sandbox() as sandbox:
        sandbox.tmpfs = ((os.path.join(sandbox.env["HOME"], ".local", "share"), DISK),)
        return sandbox.run(os.path.abspath(__file__), binary, timeout=310 + 30 * ROUNDS)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

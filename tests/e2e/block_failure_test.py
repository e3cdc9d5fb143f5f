#!/usr/bin/python3
"""The endpoint's block that cannot be set up leaves no dead window: with a file where its folder
goes, or the data folder on a disk with no room, the vault window opens, one line says why in
those words (under the block's own label), nothing of the vault is asked for, and once the cause
is gone the app sets the block up by itself and loads the vault page, with no restart.

Usage: block_failure_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME, whose data folders lie on a small disk.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import Sandbox, click_tray_item, visible_windows, wait_for  # noqa: E402
from tally import Tally  # noqa: E402
from vault_not_ready_test import (LONGEST_BACK_OFF, App, World, painted,  # noqa: E402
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


def comes_back(binary, name, why, cause_gone, lock):
    """The app starts while the block cannot be set up for a cause that `why` names; once it is
    gone, the page runs after the back-off, or at once from "Lock now" with `lock`."""
    World.mode = "200"
    World.released.set()
    with App(binary, name) as app:
        block_lines = lambda: [line for line in app.lines()
                               if line.startswith("Pelmoran: endpoint block: ")]
        check(wait_for(visible_windows, 60), "%s: the vault window opens" % name)
        check(wait_for(block_lines, 30), "%s: a line says why: %r" % (name, app.lines()))
        check(block_lines() and why in block_lines()[0],
              "%s: in words that name the cause (%r): %r" % (name, why, block_lines()))
        check(not any("PIN store" in line for line in app.lines()),
              "%s: no line speaks of the PIN store: %r" % (name, app.lines()))
        asked = lambda: vault_asked(app.began)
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
        ran = lambda: [when for when in requests("/report?tick") if when > gone]
        check(wait_for(ran, LOAD_WITHIN if lock else LONGEST_BACK_OFF + 20),
              "%s: once the cause is gone the vault page runs, with no restart%s"
              % (name, " (from the lock's load)" if lock else ""))
        if ran():
            print("measured: %s: the vault page ran %.1f s after the cause went"
                  % (name, ran()[0] - gone), flush=True)
        check(wait_for(painted, 20), "%s: and it is shown" % name)
        check(len(block_lines()) == 1, "%s: one line for the run: %r" % (name, block_lines()))
        check(app.process.poll() is None, "%s: the app still runs" % name)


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


def inner(binary):
    a_file_in_the_way(binary)
    a_full_disk(binary)
    return tally.exit_code("endpoint block")


def outer(binary):
    with Sandbox() as sandbox:
        sandbox.tmpfs = ((os.path.join(sandbox.env["HOME"], ".local", "share"), DISK),)
        return sandbox.run(os.path.abspath(__file__), binary, timeout=300)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

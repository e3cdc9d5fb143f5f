#!/usr/bin/python3
"""A start waits on no system service before the vault page's first load: with a quick-unlock
record stored and a Secret Service that takes every call and answers none (a keyring stuck
behind a prompt), the window shows and the vault page loads as on any start, while the app's
call to the keyring is still open; the call is made all the same, off the window's way. The
engine's block of the endpoint compiled by the first start is used by the next as it is, never
compiled again. A change of the vault address while that call is open wipes the old origin's quick
unlock without waiting for it: the new address's window comes as at any time. A quit while the
app's call to the keyring is still open waits for nothing of it: the window is gone within 2 s
and the app has ended within 5 s, leaving none of its helpers.

Usage: stalled_keyring_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME, in a mount namespace of its own.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import (Sandbox, children_of, click_tray_item, process_states,  # noqa: E402
                      replaced, stop, store_vault_address, stored_address, type_into,
                      visible_windows, wait_for)
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check

# A caller that gets no answer gives up after the bus library's default time-out of 25 s; a load
# that came before the call could have ended this way did not wait for it.
CALL_GIVES_UP = 25
# A quit's bounds: the window goes at once, and the app ends soon after whatever the keyring does.
WINDOW_GONE = 2
APP_ENDED = 5
# The page's report, on the monotonic clock that the stand-in keyring also writes.
LOADS = "loads.log"


class TimedVault(e2e_test.Vault):
    """Runs in the outer process: the time of each load of the vault page, read by the inner."""

    def do_GET(self):
        if self.path.startswith("/report?handler"):
            with open(os.path.join(os.environ["E2E_STATE_DIR"], LOADS), "a") as f:
                f.write("%.6f\n" % time.monotonic())
        return super().do_GET()


def lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def loads():
    return [float(line) for line in lines(os.path.join(os.environ["E2E_STATE"], LOADS))]


def data_folder():
    return os.path.join(os.environ["HOME"], ".local", "share", "com.pelmoran.desktop")


def compiled_lists():
    """{file name: (inode, modification time)} of the engine's compiled lists."""
    folder = os.path.join(data_folder(), "webview-filters")
    try:
        names = os.listdir(folder)
    except OSError:
        return {}
    return {name: (os.stat(os.path.join(folder, name)).st_ino,
                   os.stat(os.path.join(folder, name)).st_mtime_ns) for name in names}


def start_and_load(binary, what):
    """Starts the app; its process once its window shows and the vault page has loaded, the time
    of that load; (app, None) when either does not come."""
    before = len(loads())
    app = subprocess.Popen([binary], stdout=subprocess.DEVNULL)
    loaded = wait_for(lambda: app.poll() is None and visible_windows() and
                      len(loads()) > before, 60)
    check(loaded, "%s: the window shows and the vault page loads" % what)
    return app, (loads()[before] if loaded else None)


def change_origin_while_the_call_is_open(app, first_call, record):
    """The vault address changed to another origin (the same test vault on a port of its own):
    the main thread wipes the old origin's quick unlock, and waits neither for the keyring nor for
    the housekeeping that its call holds up."""
    other = e2e_test.start_vault(os.environ["E2E_STATE"], e2e_test.Vault)
    origin = "https://127.0.0.1:%d" % other.server_address[1]
    before = visible_windows()
    if not check(click_tray_item(app.pid, "Change vault address\u2026"),
                 "the tray menu offers to change the vault address"):
        return
    setup = wait_for(lambda: [w for w in visible_windows() if w not in before], 30)
    if not check(setup, "the address window shows"):
        return
    shot = os.path.join(os.environ["E2E_STATE"], "address-window.png")
    check(e2e_test.painted(shot), "the address window is painted")
    asked_at = time.monotonic()
    # A Return that meets the page before its field is ready submits nothing: typed again, only
    # while no address was stored.
    for _ in range(3):
        type_into(setup[0], "127.0.0.1:%d" % other.server_address[1])
        if wait_for(lambda: stored_address() == origin, 10):
            break
    check(stored_address() == origin, "settings.json holds the new origin: %r" % stored_address())
    shown = wait_for(lambda: replaced(setup[0]), 15)
    check(shown and asked_at < first_call + CALL_GIVES_UP - 5,
          "the new origin's window replaces the address window while the keyring's call is "
          "still open: %.1f s after the call began" % (time.monotonic() - first_call))
    check(wait_for(lambda: not os.path.exists(record), 15),
          "the old origin's record is wiped without the keyring")


def alive(pid):
    state = process_states().get(pid)
    return state is not None and state[2] not in ("Z", "X")


def quit_while_the_call_is_open(app, first_call):
    """Quits the app as a logout does, while its call to the keyring is open (the housekeeping's,
    which holds the keeper's turn no longer): the main thread takes nothing that the call holds."""
    helpers = [pid for pid, _ in children_of(app.pid)]
    quit_at = time.monotonic()
    check(quit_at < first_call + CALL_GIVES_UP - 5,
          "the quit comes while the keyring's call is still open: %.1f s after it began" %
          (quit_at - first_call))
    app.terminate()
    stretch = e2e_test.stretch()
    gone = wait_for(lambda: not visible_windows(), WINDOW_GONE)
    check(gone, "the window is gone within %d s of the quit (%.1f s)" %
          (WINDOW_GONE, time.monotonic() - quit_at))
    try:
        app.wait(timeout=APP_ENDED * stretch)
    except subprocess.TimeoutExpired:
        pass
    ended_after = time.monotonic() - quit_at
    ended = app.poll()
    stop(app)
    check(ended == 0 and ended_after < APP_ENDED * stretch,
          "the app ends as asked within %d s of the quit while the keyring still stalls "
          "(%r after %.1f s)" % (APP_ENDED, ended, ended_after))
    left = wait_for(lambda: not [pid for pid in helpers if alive(pid)], 5) or \
        [pid for pid in helpers if alive(pid)]
    check(left is True, "no helper outlives the app: %r" % (left,))


def inner(binary):
    store_vault_address(os.environ["E2E_PORT"])
    # The first start: a fresh profile, no record, no keyring. It compiles the endpoint's block.
    app, _ = start_and_load(binary, "a fresh profile")
    stop(app)
    compiled = compiled_lists()
    check(compiled, "the first start keeps the endpoint's block compiled: %r" % compiled)

    # The session's bus starts no keyring of the machine's (private_bus.py): the stand-in owns
    # the Secret Service's name before the app starts, and answers nothing.
    calls = os.path.join(os.environ["E2E_STATE"], "keyring.log")
    keyring = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "stalled_secret_service.py"), calls],
        stdin=subprocess.DEVNULL)
    app = None
    try:
        check(wait_for(lambda: "owned" in lines(calls), 30),
              "the stand-in keyring owns the Secret Service's name")
        # A record of an earlier run: only the keyring could tell what it holds.
        record = os.path.join(data_folder(), "quick-unlock-restart.bin")
        with open(record, "wb") as f:
            f.write(os.urandom(96))
        os.chmod(record, 0o600)

        app, loaded = start_and_load(binary, "a stored record and a keyring that never answers")
        asked = wait_for(lambda: [line for line in lines(calls) if line != "owned"], 60)
        check(asked, "the app asks the keyring about the record: %r" % lines(calls))
        if loaded is not None and asked:
            first_call = float(asked[0].split()[0])
            check(loaded < first_call + CALL_GIVES_UP - 5,
                  "the vault page loaded while the app's call to the keyring was still open: "
                  "loaded %.1f s after the call began" % (loaded - first_call))
        check(os.path.exists(record), "the record is kept while the keyring does not answer")
        check(compiled_lists() == compiled,
              "the second start used the block the first compiled: %r, then %r" %
              (compiled, compiled_lists()))
        if loaded is not None and asked:
            change_origin_while_the_call_is_open(app, float(asked[0].split()[0]), record)
            quit_while_the_call_is_open(app, float(asked[0].split()[0]))
            app = None
    finally:
        keyring.terminate()
        keyring.wait()
        if app is not None:
            # The keyring gone, its open calls fail at once and nothing holds the exit.
            app.terminate()
            try:
                app.wait(timeout=15 * e2e_test.stretch())
            except subprocess.TimeoutExpired:
                pass
            ended = app.poll()
            stop(app)
            check(ended == 0, "once the keyring is gone the app ends as asked (%r)" % ended)
    return tally.exit_code("stalled keyring")


def outer(binary):
    with Sandbox(TimedVault) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=240)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

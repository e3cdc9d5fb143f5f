#!/usr/bin/python3
"""The product binary when a window's web process ends under it (a crash, the out-of-memory
killer; here kill -9): the page is loaded again at once, the vault page as a lock leaves it, so
the last picture of the old page does not stay on screen; a process that keeps ending shows the
load-failure state instead of a reload loop; each end is one diagnostics line.

Usage: web_process_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: a TLS test vault on loopback, a private Xvfb,
private buses and a temporary HOME.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import (Sandbox, colour_pixels, read_lines, screenshot, shows_text,  # noqa: E402
                      stop, type_into, visible_windows, wait_for)
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check

# While the test says so (a file in its state folder), the vault page shows something secret (a
# revealed password, in red); otherwise it is the page as a lock leaves it (green).
REVEALED = "#b91c1c"
LOCKED = "#15803d"
PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head>
<body style="margin:0;background:%s"><h1>Vault</h1></body></html>"""
# WebKit's web processes, as /proc names them (cut to 15 characters).
WEB_PROCESS = "WebKitWebProces"


class CountingVault(e2e_test.Vault):
    def do_GET(self):
        if self.path != "/app/":
            return super().do_GET()
        with open(os.path.join(os.environ["E2E_STATE_DIR"], "requests.log"), "a") as f:
            f.write(self.path + "\n")
        # One clock for both processes: CLOCK_MONOTONIC.
        with open(os.path.join(os.environ["E2E_STATE_DIR"], "request-times.log"), "a") as f:
            f.write("%f\n" % time.monotonic())
        # A slow vault (while the test says so): the new page is seconds away.
        if os.path.exists(os.path.join(os.environ["E2E_STATE_DIR"], "slow")):
            time.sleep(3)
        revealed = os.path.exists(os.path.join(os.environ["E2E_STATE_DIR"], "revealed"))
        body = PAGE % (REVEALED if revealed else LOCKED).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def descendants(root):
    """[(pid, name)] of every process below `root`."""
    table = e2e_test.processes()
    found = []
    for pid, (parent, name) in table.items():
        while parent in table and parent > 1 and parent != root:
            parent = table[parent][0]
        if parent == root:
            found.append((pid, name))
    return found


def web_processes(app):
    return [pid for pid, name in descendants(app.pid) if name.startswith(WEB_PROCESS)]


def kill_web_processes(app):
    """Kills every web process of the app; the time of the kill, or None when it had none."""
    pids = wait_for(lambda: web_processes(app), 30)
    if not pids:
        return None
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return time.monotonic()


def app_loads():
    return read_lines(os.path.join(os.environ["E2E_STATE"], "requests.log")).count("/app/")


def shows(path, colour):
    return colour_pixels(path, colour) > 5000


def lines_of(path, context):
    with open(path, errors="replace") as f:
        return [line for line in f.read().splitlines() if line.startswith("Pelmoran: " + context)]


def inner(binary):
    port = os.environ["E2E_PORT"]
    state = os.environ["E2E_STATE"]
    shot = os.path.join(state, "shot.png")
    stderr_path = os.path.join(state, "stderr.txt")
    with open(stderr_path, "wb") as stderr:
        app = subprocess.Popen([binary], stderr=stderr)
    try:
        # The setup page: its web process killed, the page loads again and still takes the
        # address.
        windows = wait_for(visible_windows, 30)
        check(len(windows) == 1, "the first run shows the setup window")
        setup = windows[0]
        check(e2e_test.painted(shot), "the setup page is painted")
        check(kill_web_processes(app) is not None, "the setup page has a web process to kill")
        check(wait_for(lambda: lines_of(stderr_path, "setup window"), 30) ==
              ["Pelmoran: setup window: its web process crashed or was killed; the page is "
               "loaded again"], "one diagnostics line names the setup window and the reason: %r" %
              lines_of(stderr_path, "setup window"))
        check(e2e_test.painted(shot) and wait_for(lambda: web_processes(app), 30),
              "the setup page is painted again by a new web process")
        revealed = os.path.join(state, "revealed")
        open(revealed, "w").close()
        type_into(setup, "127.0.0.1:" + port)
        check(wait_for(lambda: e2e_test.replaced(setup), 60),
              "the reloaded setup page still sets the vault address")

        # The vault page shows its secret; its web process is killed.
        def painted(colour):
            def shown():
                screenshot(shot)
                return shows(shot, colour)
            return wait_for(shown, 60)

        check(painted(REVEALED), "the vault page shows its secret")
        os.unlink(revealed)
        slow = os.path.join(state, "slow")
        open(slow, "w").close()
        loads = app_loads()
        killed = kill_web_processes(app)
        check(killed is not None, "the vault page has a web process to kill")
        # While the new page is on its way, and as it comes, the old picture is not on screen.
        time.sleep(0.5)
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            screenshot(shot)
            seen.append("revealed" if shows(shot, REVEALED) else
                        "locked" if shows(shot, LOCKED) else "neither")
            if seen[-1] == "locked":
                break
            time.sleep(0.1)
        check("revealed" not in seen and seen[-1:] == ["locked"],
              "the old picture goes at once, and the page that follows shows as a lock leaves it: "
              "%r" % seen)
        os.unlink(slow)
        reloaded = wait_for(lambda: app_loads() > loads, 30)
        if reloaded:
            times = [float(t) for t in read_lines(os.path.join(state, "request-times.log"))]
            print("measured: the vault page was requested again %.0f ms after the kill" %
                  ((min(t for t in times if t > killed) - killed) * 1000), flush=True)
        check(reloaded, "a new load of the vault page follows the kill")
        check(painted(LOCKED) and not shows(shot, REVEALED),
              "the old picture is gone: the page shows as a lock leaves it")

        # Two more ends within the minute are reloaded; the fourth shows the load-failure state.
        for end in (2, 3):
            loads = app_loads()
            check(kill_web_processes(app) is not None and wait_for(lambda: app_loads() > loads, 30),
                  "end %d within the minute: the vault page is loaded again" % end)
            painted(LOCKED)
        loads = app_loads()
        check(kill_web_processes(app) is not None, "the vault page has a web process to kill")
        check(wait_for(lambda: len(lines_of(stderr_path, "vault window")) == 4, 30),
              "each end is one diagnostics line")
        lines = lines_of(stderr_path, "vault window")
        check(lines[-1] == "Pelmoran: vault window: its web process crashed or was killed; it "
              "keeps ending, so the page is not loaded again", "the fourth says so: %r" % lines)

        def failure_shown():
            screenshot(shot)
            return not shows(shot, LOCKED) and not shows(shot, REVEALED)

        check(wait_for(failure_shown, 30), "the load-failure state replaces the page's picture")
        time.sleep(3)
        check(app_loads() == loads, "and the vault page is not loaded again")

        # A machine where every web process dies at once: the failure state's own process too.
        # Nothing more is started, so the ends stop.
        killing_until = time.monotonic() + 4
        while time.monotonic() < killing_until:
            for pid in web_processes(app):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        ends = lines_of(stderr_path, "vault window")
        check(len(ends) == 5 and ends[-1] == lines[-1],
              "the failure state's own end starts no further process: %d lines" % len(ends))

        def says_why():
            screenshot(shot)
            return shows_text(shot)

        check(wait_for(says_why, 30), "and the window still says why, rather than going empty")
        check(app_loads() == loads, "and the vault page is still not loaded again")

        # A lock loads it again.
        check(e2e_test.click_tray_item(app.pid, "Lock now"), "the tray menu offers \"Lock now\"")
        check(wait_for(lambda: app_loads() > loads, 30), "\"Lock now\" loads the vault page again")
        check(painted(LOCKED), "the page loaded by the lock is painted")
        # It ends again within the minute: the failure state once more, not its last picture.
        check(kill_web_processes(app) is not None, "the vault page has a web process to kill")
        check(wait_for(lambda: len(lines_of(stderr_path, "vault window")) == 6, 30),
              "its end is one more line")
        check(wait_for(failure_shown, 30), "the load-failure state is shown again")
        check(app.poll() is None, "the app still runs")
    finally:
        stop(app)
        if tally.failures:
            with open(stderr_path, errors="replace") as f:
                print("the app's stderr, last lines:\n" + "".join(f.readlines()[-80:]), flush=True)
    return tally.exit_code("web process")


def outer(binary):
    with Sandbox(CountingVault) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=400)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

#!/usr/bin/python3
"""A vault that is not ready yet never leaves a dead window: one behind a reverse proxy that
answers 502 until it has started, one that takes the connection and answers nothing, and a
server's redirect of the top frame to data: each end on the vault page, loaded by itself, with
no lock and no click. One whose proxy sends the page to another site's login at start, which
the guard stops, and a page answered as a file are said and not asked for again.

Usage: vault_not_ready_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME.
"""

import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import (Sandbox, colour_pixels, screenshot, stop, store_vault_address,  # noqa: E402
                      visible_windows, wait_for)
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check

PAGE_COLOUR = "#dbeafe"
# The page says it runs, once a second, so that a page whose scripts stopped is seen.
PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head>
<body style="background:#dbeafe;margin:0"><h1>Vault</h1><script>
setInterval(function () { fetch("/report?tick"); }, 1000);
</script></body></html>"""
LEAVE = PAGE.replace(b"</script>", b"""setTimeout(function () { location.href = "/app/go"; }, 500);
</script>""")
# The longest back-off between two tries of a page that did not load, and the longest wait for
# an answer to it.
LONGEST_BACK_OFF = 30
ANSWER_WITHIN = 15


class World:
    mode = "200"  # what the vault answers to the app page: 200, 502, hang, leave, slow, away, file
    released = threading.Event()
    log = []
    lock = threading.Lock()


class NotReadyVault(e2e_test.Vault):
    def do_GET(self):
        with World.lock:
            World.log.append((time.monotonic(), self.path))
            mode = World.mode
        if self.path.startswith("/report"):
            return super().do_GET()
        if self.path == "/app/go":
            self.send_response(302)
            self.send_header("Location", "data:text/html,<h1>Not the vault</h1>")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path != "/app/":
            return super().do_GET()
        if mode == "file":
            # A proxy that answers the page as a file: WebKit makes a download of it.
            body = b"not a page"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", "attachment; filename=app.bin")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "away":
            # A proxy that sends the page to a login of another site, which the window never loads.
            self.send_response(302)
            self.send_header("Location",
                             "https://localhost:%d/sso/login" % self.server.server_address[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "hang":
            # Answers once released, as a vault that was starting would; a load that our app
            # stopped meanwhile gets it on a connection that WebKit has let go.
            World.released.wait(60)
        if mode == "502":
            body = b"<html><body><h1>502 Bad Gateway</h1></body></html>"
            self.send_response(502)
        else:
            body = LEAVE if mode == "leave" else PAGE
            if mode == "leave":
                World.mode = "200"
            self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        try:
            self.end_headers()
            if mode == "slow":
                # The head goes at once; the body only after the bound for an answer.
                time.sleep(ANSWER_WITHIN + 5)
            self.wfile.write(body)
        except OSError:
            pass  # the app let go of this load


def requests(path):
    with World.lock:
        return [when for when, p in World.log if p == path]


def listen(handler=NotReadyVault):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = socketserver.ThreadingTCPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    state = os.environ["E2E_STATE"]
    context.load_cert_chain(os.path.join(state, "server.pem"), os.path.join(state, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, port


def lines_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def painted():
    shot = os.path.join(os.environ["E2E_STATE"], "not-ready.png")
    screenshot(shot)
    return colour_pixels(shot, PAGE_COLOUR) > 5000


def runs_again(since):
    """The vault page's script ticks after `since`: it is the page shown, and it runs."""
    return wait_for(lambda: any(when > since for when in requests("/report?tick")), 20)


class App:
    """The app against the not-ready vault, its stderr kept under `name`; `began` is when it was
    started. Once it is stopped, a load the vault still holds is let go."""

    vault = NotReadyVault
    world = World

    def __init__(self, binary, name):
        self.binary = binary
        self.stderr_path = os.path.join(os.environ["E2E_STATE"], name + "-stderr.txt")

    def __enter__(self):
        self.server, port = listen(self.vault)
        store_vault_address(port)
        self.began = time.monotonic()
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([self.binary], stderr=stderr)
        return self

    def __exit__(self, *exc):
        stop(self.process)
        self.world.released.set()
        self.server.shutdown()
        self.server.server_close()

    def lines(self):
        return lines_of(self.stderr_path)


def not_ready_at_start(binary, mode, why):
    """The vault answers `mode` at start, then as it should: the page loads by itself."""
    World.mode = mode
    World.released.clear()
    with App(binary, mode) as app:
        check(wait_for(visible_windows, 60), "the vault window opens")
        said = "Pelmoran: vault window: the vault page did not load (" + why + ")"
        check(wait_for(lambda: any(line.startswith(said) for line in app.lines()),
                       ANSWER_WITHIN + 30),
              "%s: one line says why: %r" % (mode, app.lines()))
        World.mode = "200"
        World.released.set()
        ready = time.monotonic()
        # A try under way when the vault became ready may be cut at its answer's bound first.
        check(wait_for(lambda: any(w > ready for w in requests("/report?tick")),
                       LONGEST_BACK_OFF + ANSWER_WITHIN + 10),
              "%s: the vault page is loaded by itself once the vault is ready" % mode)
        print("measured: after %s, the vault page ran %.1f s after the vault was ready"
              % (mode, min(w for w in requests("/report?tick") if w > ready) - ready
                 if any(w > ready for w in requests("/report?tick")) else -1), flush=True)
        check(wait_for(painted, 20), "%s: and it is shown" % mode)
        lines = [line for line in app.lines() if line.startswith("Pelmoran: ")]
        check(len(lines) == 1, "%s: one line for the run of failures: %r" % (mode, lines))
        check(app.process.poll() is None, "the app still runs")


def a_redirect_to_data_ends_on_the_vault_page(binary):
    """The vault page goes to a vault address that the server redirects to data:; the redirect
    is stopped, and WebKit's error text does not take the page's place."""
    World.mode = "leave"
    with App(binary, "redirect") as app:
        check(wait_for(lambda: requests("/app/go"), 60), "the vault page left for /app/go")
        left = requests("/app/go")[0]
        check(runs_again(left + 3), "the vault page runs again after the stopped redirect")
        check(wait_for(painted, 20), "and it is shown")
        check(app.process.poll() is None, "the app still runs")


def sent_away_at_start(binary):
    """The vault's proxy sends the page to another site's login at start, which the guard stops:
    one line says where the vault sent it (our page says so too, with its button back), and it is
    not asked for again by itself, which would only be sent away again."""
    World.mode = "away"
    with App(binary, "away") as app:
        asked = lambda: [w for w in requests("/app/") if w > app.began]  # noqa: E731
        check(wait_for(asked, 60), "away: the page was asked for")
        check(wait_for(lambda: any("(the vault sent it on to localhost)" in line
                                   for line in app.lines()), 20),
              "away: one line says where the vault sent it: %r" % app.lines())
        check(not wait_for(lambda: len(asked()) > 1, 12),
              "away: and it is not asked for again: %d" % len(asked()))
        check(app.process.poll() is None, "away: the app still runs")


def answered_as_a_file_at_start(binary):
    """The page answered as a file at start becomes a download, whose dialog the user sees: it
    is not asked for again, which would be one more download each time."""
    World.mode = "file"
    with App(binary, "file") as app:
        asked = lambda: [w for w in requests("/app/") if w > app.began]  # noqa: E731
        check(wait_for(asked, 60), "file: the page was asked for")
        # Two tries of the back-off would be due by then.
        check(not wait_for(lambda: len(asked()) > 1, 12),
              "file: and not asked for again: %d" % len(asked()))
        check(app.process.poll() is None, "file: the app still runs")


def a_slow_body_is_waited_for(binary):
    """The vault answers at once but sends the page's first bytes only after the bound for an
    answer, which is all that WebKit sees of an answer: the first try is cut, the next one is
    given longer, and the page loads by itself."""
    World.mode = "slow"
    with App(binary, "slow") as app:
        ticks = lambda: [when for when in requests("/report?tick") if when > app.began]
        check(wait_for(ticks, 3 * ANSWER_WITHIN + 30),
              "slow: the vault page runs once its body came")
        if ticks():
            print("measured: a vault whose page starts %d s after its answer ran %.1f s after "
                  "the start" % (ANSWER_WITHIN + 5, ticks()[0] - app.began), flush=True)
        lines = [line for line in app.lines() if line.startswith("Pelmoran: ")]
        check(len(lines) == 1 and "(no answer within %d s)" % ANSWER_WITHIN in lines[0],
              "slow: one line for the try that was cut: %r" % lines)
        check(app.process.poll() is None, "the app still runs")


def inner(binary):
    not_ready_at_start(binary, "502", "HTTP 502")
    not_ready_at_start(binary, "hang", "no answer within %d s" % ANSWER_WITHIN)
    a_redirect_to_data_ends_on_the_vault_page(binary)
    a_slow_body_is_waited_for(binary)
    sent_away_at_start(binary)
    answered_as_a_file_at_start(binary)
    return tally.exit_code("vault not ready")


def outer(binary):
    with Sandbox() as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=400)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

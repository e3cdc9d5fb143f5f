#!/usr/bin/python3
"""The vault page as a browser tab keeps it: cookies that the vault meant to last outlive the app
while session cookies end with it, and a vault that does not answer at start, or answers with a
certificate that does not verify, is loaded by itself once it answers as it should, or at once
when the window is shown, with a page of ours in the meantime.

Usage: vault_page_test.py BINARY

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
from e2e_test import (Sandbox, colour_pixels, read_lines, screenshot, shows_text,  # noqa: E402
                      stop, store_vault_address, visible_windows, wait_for)
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check

PAGE_COLOUR = "#dbeafe"
# The vault signs in with a cookie meant to last and one for the session; the page sets one of
# each itself.
PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head>
<body style="background:#dbeafe;margin:0"><h1>Vault</h1><script>
document.cookie = "page_kept=1; Max-Age=86400; Path=/; Secure";
document.cookie = "page_session=1; Path=/; Secure";
fetch("/report?cookies-set");
</script></body></html>"""
KEPT = {"remembered=1", "page_kept=1"}
SESSION = {"signin=1", "page_session=1"}
# The longest back-off between two tries of a page that did not load.
LONGEST_BACK_OFF = 30


class CookieVault(e2e_test.Vault):
    def do_GET(self):
        if self.path != "/app/":
            return super().do_GET()
        state = os.environ["E2E_STATE_DIR"]
        with open(os.path.join(state, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        with open(os.path.join(state, "cookies.log"), "a") as f:
            f.write((self.headers.get("Cookie") or "-").replace(" ", "") + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Set-Cookie", "remembered=1; Max-Age=86400; Path=/; Secure; HttpOnly")
        self.send_header("Set-Cookie", "signin=1; Path=/; Secure; HttpOnly")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def state(name):
    return os.path.join(os.environ["E2E_STATE"], name)


def app_loads():
    return read_lines(state("requests.log")).count("/app/")


def start(binary, stderr_name):
    with open(state(stderr_name), "wb") as stderr:
        return subprocess.Popen([binary], stderr=stderr)


def cookies_outlive_the_app_as_a_browser_keeps_them(binary):
    store_vault_address(os.environ["E2E_PORT"])
    app = start(binary, "cookies-1.txt")
    try:
        check(wait_for(lambda: "/report?cookies-set" in read_lines(state("requests.log")), 60),
              "the vault page set its cookies")
        # A start at a stored address without a quick-unlock record needs no OpenSSL, which is
        # opened at its first use.
        with open("/proc/%d/maps" % app.pid) as f:
            crypto = sorted({line.split()[-1] for line in f if "/libcrypto.so" in line})
        check(crypto == [], "the app has not mapped libcrypto by the vault's load: %r" % crypto)
        # The network process writes each change as it comes; give it a moment all the same.
        time.sleep(1)
    finally:
        stop(app)
    first = read_lines(state("cookies.log"))
    app = start(binary, "cookies-2.txt")
    try:
        check(wait_for(lambda: len(read_lines(state("cookies.log"))) > len(first), 60),
              "the restarted app loads the vault page")
    finally:
        stop(app)
    sent = read_lines(state("cookies.log"))
    check(first[:1] == ["-"], "the first load carried no cookie: %r" % first)
    again = set(sent[len(first)].split(";")) if len(sent) > len(first) else set()
    check(KEPT <= again, "cookies with a Max-Age outlive the app: %r" % sorted(again))
    check(not (SESSION & again), "session cookies end with it: %r" % sorted(again))
    data = os.path.join(os.environ["HOME"], ".local", "share", "com.pelmoran.desktop", "webview")
    stored = [f for f in os.listdir(data) if f.startswith("cookies.sqlite")]
    check(stored and all(os.stat(os.path.join(data, f)).st_mode & 0o077 == 0 for f in stored),
          "the cookie database is the user's alone: %r" % stored)


def listen_on(port, certificate="server"):
    """The test vault, now answering on `port` with `certificate`."""
    server = socketserver.ThreadingTCPServer(("127.0.0.1", port), CookieVault,
                                             bind_and_activate=False)
    server.allow_reuse_address = True
    server.server_bind()
    server.server_activate()
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(state(certificate + ".pem"), state(certificate + ".key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def a_failed_vault_page_is_loaded_by_itself(binary, first_certificate=None):
    """A vault that does not answer at start, or answers with `first_certificate` that does not
    verify, gets no request, and the window says why rather than staying empty; once the vault
    answers with its right certificate, the page loads by itself."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    store_vault_address(port)
    shot = state("shot.png")
    stderr_name = (first_certificate or "unanswered") + "-stderr.txt"
    server = listen_on(port, first_certificate) if first_certificate else None
    loads = app_loads()
    app = start(binary, stderr_name)
    try:
        check(wait_for(visible_windows, 60), "the vault window opens")
        check(wait_for(lambda: any(line.startswith("Pelmoran: vault window: the vault page did "
                                                   "not load (")
                                   for line in read_lines_of(state(stderr_name))), 60),
              "a diagnostics line says that the vault page did not load: %r" %
              read_lines_of(state(stderr_name)))

        def shown():
            screenshot(shot)
            return shows_text(shot)
        check(wait_for(shown, 30), "the window says so rather than staying empty")
        # A few tries go by unanswered.
        time.sleep(8)
        check(app_loads() == loads, "no request got through: %d" % (app_loads() - loads))
        if server:
            server.shutdown()
            server.server_close()
        server = listen_on(port)
        answered = time.monotonic()
        check(wait_for(lambda: app_loads() > loads, LONGEST_BACK_OFF + 10),
              "the vault page is loaded by itself once the vault answers as it should")
        print("measured: the vault page was asked for %.1f s after the vault answered (%s first)"
              % (time.monotonic() - answered, first_certificate or "nothing"), flush=True)

        def painted():
            screenshot(shot)
            return colour_pixels(shot, PAGE_COLOUR) > 5000
        check(wait_for(painted, 30), "and it is shown, without a lock or a click")
        lines = [line for line in read_lines_of(state(stderr_name))
                 if line.startswith("Pelmoran: vault window: the vault page did not load")]
        check(len(lines) == 1, "one line for the run of failures: %r" % lines)
        check(app.poll() is None, "the app still runs")
    finally:
        stop(app)
        if server:
            server.shutdown()
            server.server_close()


def a_window_shown_loads_the_page_at_once(binary):
    """Started hidden with the vault down, the back-off has grown long; the vault answers and the
    user opens the window: the page loads then, not at the back-off's end."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    store_vault_address(port)
    with open(state("hidden.txt"), "wb") as stderr:
        app = subprocess.Popen([binary, "--hidden"], stderr=stderr)
    server = None
    try:
        check(wait_for(lambda: any("the vault page did not load" in line
                                   for line in read_lines_of(state("hidden.txt"))), 60),
              "the hidden window's page did not load")
        # Tries 2, 4 and 8 s apart have failed; the next is 16 s after the last.
        time.sleep(16)
        loads = app_loads()
        server = listen_on(port)
        shown = time.monotonic()
        check(e2e_test.click_tray_item(app.pid, "Open Pelmoran"),
              "the tray menu offers \"Open Pelmoran\"")
        check(wait_for(lambda: app_loads() > loads, 8),
              "showing the window loads the page at once: %.1f s" % (time.monotonic() - shown))
    finally:
        stop(app)
        if server:
            server.shutdown()
            server.server_close()


def read_lines_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def inner(binary):
    cookies_outlive_the_app_as_a_browser_keeps_them(binary)
    a_failed_vault_page_is_loaded_by_itself(binary)
    a_window_shown_loads_the_page_at_once(binary)
    a_failed_vault_page_is_loaded_by_itself(binary, "untrusted")
    return tally.exit_code("vault page")


def outer(binary):
    with Sandbox(CookieVault) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=300)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

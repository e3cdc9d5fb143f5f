#!/usr/bin/python3
"""The vault's cookie database as a power cut or a read-only disk leaves it: a damaged one is said
in one line, set aside, and the sign-ins that last are kept again from then on; one that cannot be
written costs those sign-ins only, and the page's local storage stays on disk.

Usage: cookie_store_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME, in a mount namespace of its own.
"""

import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import Sandbox, stop, store_vault_address, wait_for  # noqa: E402
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check

# The vault signs in with a cookie meant to last; the page keeps a value in its local storage and
# says what it found there.
PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head>
<body style="background:#dbeafe;margin:0"><h1>Vault</h1><script>
var found = localStorage.getItem("kept");
localStorage.setItem("kept", "1");
fetch("/report?storage=" + found);
</script></body></html>"""
GARBAGE = b"\x00garbage where the sign-ins were" * 512


class SignInVault(e2e_test.Vault):
    """Runs in the outer process: what it saw goes to a file that the inner one reads."""
    lock = threading.Lock()

    def do_GET(self):
        with SignInVault.lock, open(os.path.join(os.environ["E2E_STATE_DIR"], "signin.log"),
                                    "a") as f:
            f.write("%s\t%s\n" % (self.path, (self.headers.get("Cookie") or "").replace(" ", "")))
        if self.path != "/app/":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Set-Cookie", "remembered=1; Max-Age=86400; Path=/; Secure; HttpOnly")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def log():
    """(path, cookies) of each request so far."""
    try:
        with open(os.path.join(os.environ["E2E_STATE"], "signin.log")) as f:
            return [tuple(line.split("\t", 1)) for line in f.read().splitlines() if "\t" in line]
    except OSError:
        return []


def webview():
    return os.path.join(os.environ["HOME"], ".local", "share", "com.pelmoran.desktop", "webview")


def lines_of(path):
    try:
        with open(path, errors="replace") as f:
            return [line for line in f.read().splitlines() if line.startswith("Pelmoran: ")]
    except OSError:
        return []


def run_once(binary, name):
    """Starts the app, waits for the page to report its storage, stops it. What the page's load
    carried and found, and the app's own lines."""
    before = len(log())
    stderr_path = os.path.join(os.environ["E2E_STATE"], name + ".txt")
    with open(stderr_path, "wb") as stderr:
        app = subprocess.Popen([binary], stderr=stderr)
    try:
        check(wait_for(lambda: any(p.startswith("/report?storage=") for p, _ in log()[before:]),
                       60), "%s: the vault page loads" % name)
        # The network process writes each change as it comes; give it a moment all the same.
        time.sleep(1)
    finally:
        stop(app)
    seen = log()[before:]
    cookies = next((set(c.split(";")) for p, c in seen if p == "/app/"), set())
    storage = next((p.split("=", 1)[1] for p, _ in seen if p.startswith("/report?storage=")), None)
    return cookies, storage, lines_of(stderr_path)


def a_damaged_store_is_said_and_mended(binary):
    shutil.rmtree(webview(), ignore_errors=True)
    os.makedirs(webview(), mode=0o700)
    cookies_file = os.path.join(webview(), "cookies.sqlite")
    with open(cookies_file, "wb") as f:
        f.write(GARBAGE)
    os.chmod(cookies_file, 0o600)
    _, _, said = run_once(binary, "damaged-1")
    check(len(said) == 1 and said[0].startswith(
        "Pelmoran: vault window: the saved sign-ins were unreadable (") and
        "and were reset; the damaged file is kept as %s.bad" % cookies_file in said[0],
        "one line says the sign-ins were reset: %r" % said)
    with open(cookies_file + ".bad", "rb") as f:
        check(f.read() == GARBAGE, "the damaged file is set aside as it was")
    cookies, storage, said = run_once(binary, "damaged-2")
    check("remembered=1" in cookies, "the sign-in is kept again from then on: %r" % cookies)
    check(storage == "1", "local storage is kept: %r" % storage)
    check(said == [], "nothing more is said: %r" % said)


def an_unwritable_store_costs_only_the_sign_ins(binary):
    shutil.rmtree(webview(), ignore_errors=True)
    os.makedirs(webview(), mode=0o700)
    cookies_file = os.path.join(webview(), "cookies.sqlite")
    open(cookies_file, "wb").close()
    if os.geteuid() == 0:
        # Root writes through any mode: a read-only mount of the file, in this test's own
        # namespace.
        os.chmod(cookies_file, 0o600)
        subprocess.run(["mount", "--bind", cookies_file, cookies_file], check=True)
        undo = ["umount", cookies_file]
        why = "Read-only file system"
    else:
        # The app runs as the user, without the right to mount: the file's own mode refuses it.
        os.chmod(cookies_file, 0o400)
        undo = ["chmod", "0600", cookies_file]
        why = "Permission denied"
    try:
        if os.geteuid() == 0:
            subprocess.run(["mount", "-o", "remount,bind,ro", cookies_file], check=True)
        _, _, said = run_once(binary, "unwritable-1")
        check(said == ["Pelmoran: vault window: cannot keep the vault's sign-ins in %s: "
                       "%s; they last only while the app runs" % (cookies_file, why)],
              "one line says the sign-ins last only while the app runs: %r" % said)
        cookies, storage, _ = run_once(binary, "unwritable-2")
        check("remembered=1" not in cookies, "the sign-in did not outlive the app: %r" % cookies)
        check(storage == "1", "local storage is kept on disk all the same: %r" % storage)
    finally:
        subprocess.run(undo)


def inner(binary):
    store_vault_address(os.environ["E2E_PORT"])
    a_damaged_store_is_said_and_mended(binary)
    an_unwritable_store_costs_only_the_sign_ins(binary)
    return tally.exit_code("cookie store")


def outer(binary):
    with Sandbox(SignInVault) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=240)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

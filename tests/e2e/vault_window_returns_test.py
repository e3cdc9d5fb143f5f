#!/usr/bin/python3
"""The vault window always comes back. On each road a load of the vault page takes (the start,
the page's own reload, a lock's reload, a link to another page of the vault), against a vault
that sends the first bytes of its page and then stalls, sends it whole but never the script it
waits for, sends it on to another site's sign-in, answers it with a file to save, refuses it with a proxy's 403 page that
links only outside or to itself, refuses it with a page that links back into the app, answers
410 and then 200, or takes the connection and never answers: within the bound the window shows
the running page or our page with a way back that works, and the vault page runs again once the
vault answers; by itself where the cause may pass, from our page's button where it may not.

Usage: vault_window_returns_test.py BINARY [ROWS]
ROWS: "road, case" rows to run alone, separated by ";" (for example "start, file;reload, script").

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import Sandbox, click_tray_item, wait_for, xdotool  # noqa: E402
from tally import Tally  # noqa: E402
from vault_not_ready_test import ANSWER_WITHIN, LONGEST_BACK_OFF  # noqa: E402
import vault_page_loads_test  # noqa: E402
from vault_page_loads_test import (BUTTON_COLOUR, LINE_COLOUR, answered, colour_box,  # noqa: E402
                                   give_order, ticks)

tally = Tally()
check = tally.check

# The vault page: it says it runs once a second, and takes its next step from the vault.
PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head>
<body style="background:#dbeafe;margin:0"><h1>Vault</h1>
<a id="other" href="/app/other">another page</a>
<script>
setInterval(function () {
  fetch("/report?tick").then(function (r) { return r.text(); }).then(function (order) {
    if (order === "reload") location.reload();
    else if (order === "other") document.getElementById("other").click();
  });
}, 1000);
</script></body></html>"""
# A proxy's refusal with a link of its own and one to itself: neither leads back to the vault.
REFUSED_OUTSIDE = b"""<!doctype html><html><body style="background:#ffffff"><h1>403 Forbidden</h1>
<p><a href="https://proxy.invalid/why">Why am I seeing this?</a> <a href="#">Top</a></p>
</body></html>"""
# The vault's own refusal, with its way back into the app.
REFUSED_HOME = b"""<!doctype html><html><body style="background:#ffffff"><h1>403 Forbidden</h1>
<p><a href="/app/">Back to the vault</a></p></body></html>"""
GONE = b"""<!doctype html><html><body style="background:#ffffff"><h1>410 Gone</h1></body></html>"""
# What a stalled answer sends before it stalls: enough for WebKit to show the page's start.
STALLED_START = b"<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Vault" + \
    b" " * 2048
# A page that came whole, whose script, which its parsing waits for, never does.
SCRIPT_WAITED = b"""<!doctype html><html><head><title>Pelmoran</title>
<script src="/app/main.js"></script></head><body><h1>Vault</h1></body></html>"""
# A proxy that sends the page on to another site's sign-in, with that sign-in's state.
SIGN_IN = "https://sso.invalid/login?state=s3cr3t"
OTHER_PAGE_WITHIN = 60


# The other tests' world: `mode` is what the vault answers to the app page (a case below, or
# 200); `other`, what it answers to the other page.
World = vault_page_loads_test.World
World.other = "200"


class ReturningVault(e2e_test.Vault):
    def answer(self, status, body, stall=False,
               headers=(("Content-Type", "text/html; charset=utf-8"),)):
        with World.lock:
            World.log.append((time.monotonic(), self.path, status))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) + (len(STALLED_START) if stall else 0)))
        try:
            self.end_headers()
            if stall:
                self.wfile.write(STALLED_START)
                self.wfile.flush()
                World.released.wait(OTHER_PAGE_WITHIN * 3)
            self.wfile.write(body)
        except OSError:
            pass  # the app let go of this load

    def do_GET(self):
        if self.path == "/app/main.js":
            # Held until the vault answers; by then the page that waited for it is gone.
            World.released.wait(OTHER_PAGE_WITHIN * 3)
            return self.answer(200, b"")
        with World.lock:
            order = World.order if self.path == "/report?tick" else None
            if order:
                World.order = None
                World.order_taken = time.monotonic()
            mode = {"/app/": World.mode, "/app/other": World.other}.get(self.path)
        if mode is None:
            if self.path.startswith("/report"):
                return self.answer(200, (order or "ok").encode())
            return super().do_GET()
        if mode == "hang":
            with World.lock:
                World.log.append((time.monotonic(), self.path, 0))
            World.released.wait(OTHER_PAGE_WITHIN * 3)
            mode = "200"
        if mode == "stall":
            return self.answer(200, PAGE, stall=True)
        if mode == "403out":
            return self.answer(403, REFUSED_OUTSIDE)
        if mode == "403home":
            return self.answer(403, REFUSED_HOME)
        if mode == "410":
            return self.answer(410, GONE)
        if mode == "script":
            return self.answer(200, SCRIPT_WAITED)
        if mode == "sent on":
            return self.answer(302, b"", headers=(("Location", SIGN_IN),))
        if mode == "file":
            return self.answer(200, b"not a page", headers=(
                ("Content-Type", "application/octet-stream"),
                ("Content-Disposition", 'attachment; filename="vault.bin"')))
        return self.answer(200, PAGE)


class App(vault_page_loads_test.App):
    vault = ReturningVault

    def __enter__(self):
        World.released.clear()
        return super().__enter__()


def the_vault_answers():
    """From now on the vault answers every page; a stalled or hung answer is let go."""
    with World.lock:
        World.mode = World.other = "200"
    World.released.set()
    return time.monotonic()


def said(app, words, within):
    return wait_for(lambda: any(words in line for line in app.lines()), within)


def runs_by_itself(name, app, ready):
    check(wait_for(lambda: ticks(ready), LONGEST_BACK_OFF + ANSWER_WITHIN + 10),
          "%s: the vault page runs again by itself once the vault answers" % name)
    if ticks(ready):
        print("measured: %s: the vault page ran %.1f s after the vault answered"
              % (name, ticks(ready)[0] - ready), flush=True)


def save_dialogs():
    return xdotool("search", "--onlyvisible", "--name", "^Save as$").stdout.split()


def way_back(name, app, started, bound):
    """Our page with its button within the bound; nothing asked for by itself; the button
    reaches the vault, not a kept answer, and brings the page back."""
    button = wait_for(lambda: colour_box(BUTTON_COLOUR), bound + 10)
    # A file the vault answered with asks where to save it, over our page: the user says no,
    # and comes back to the window (there is no window manager to give it the focus back).
    dialogs = save_dialogs()
    for dialog in dialogs:
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "Escape")
    check(wait_for(lambda: not save_dialogs(), 10), "%s: no save dialog left" % name)
    if dialogs:
        for window in xdotool("search", "--onlyvisible", "--name", "^Pelmoran$").stdout.split():
            xdotool("windowfocus", "--sync", window)
        # Where the button is, with nothing of the dialog's own blue beside it.
        button = wait_for(lambda: colour_box(BUTTON_COLOUR), 10)
    check(button, "%s: our page shows its button" % name)
    if button:
        print("measured: %s: our page with its button %.1f s after the load started"
              % (name, time.monotonic() - started), flush=True)
    shown = time.monotonic()
    check(not wait_for(lambda: answered("/app/", shown), LONGEST_BACK_OFF // 5),
          "%s: and the vault page is not asked for by itself" % name)
    ready = the_vault_answers()
    if not button:
        return
    xdotool("mousemove", str(button[0]), str(button[1]), "click", "1")
    check(wait_for(lambda: answered("/app/", ready, 200), 20),
          "%s: the button's load reaches the vault" % name)
    check(wait_for(lambda: ticks(ready), 20), "%s: and the vault page runs" % name)


def run_row(binary, road, case):
    name = "%s, %s" % (road, case)
    if road == "start":
        World.mode, World.other = case, "200"
    else:
        World.mode = World.other = "200"
    with App(binary, name.replace(", ", "-")) as app:
        started = app.began
        if road != "start":
            check(wait_for(lambda: ticks(0), 60), "%s: the vault page runs" % name)
            with World.lock:
                if road == "other":
                    World.other = case
                else:
                    World.mode = case
            if road == "lock":
                # The page does not answer the lock's event: the lock loads it again.
                started = time.monotonic()
                check(click_tray_item(app.process.pid, "Lock now"),
                      "%s: the tray menu offers \"Lock now\"" % name)
            else:
                started = give_order("reload" if road == "reload" else "other")
                check(started is not None, "%s: the page took its order" % name)
                started = started or time.monotonic()
        page_bound = ANSWER_WITHIN if road != "other" else OTHER_PAGE_WITHIN
        if case in ("stall", "script"):
            words = "did not come whole within %d s" % page_bound
            check(said(app, words, page_bound + 20),
                  "%s: our page and a line within the bound: %r" % (name, app.lines()))
            runs_by_itself(name, app, the_vault_answers())
        elif case == "hang" and road == "other":
            # The page it left stays and runs, under a bar that says why.
            check(said(app, "did not answer within %d s; its load was stopped" % page_bound,
                       page_bound + 20), "%s: a line at the bound: %r" % (name, app.lines()))
            stopped = time.monotonic()
            check(wait_for(lambda: ticks(stopped), 10), "%s: the page it left runs on" % name)
            check(wait_for(lambda: colour_box(LINE_COLOUR), 10), "%s: under a bar" % name)
            the_vault_answers()
        elif case == "hang":
            check(said(app, "(no answer within %d s)" % page_bound, page_bound + 20),
                  "%s: our page and a line within the bound: %r" % (name, app.lines()))
            runs_by_itself(name, app, the_vault_answers())
        elif case == "403home" and road == "other":
            # The vault's own page with its way back stays, and nothing is said.
            check(wait_for(lambda: answered("/app/other", started, 403), 10),
                  "%s: the other page was refused" % name)
            check(not wait_for(lambda: colour_box(BUTTON_COLOUR), 8),
                  "%s: the refused page with its link home stays" % name)
            check(app.lines() == [], "%s: nothing said: %r" % (name, app.lines()))
        elif case in ("sent on", "file"):
            words = {"sent on": "(the vault sent it on to sso.invalid)",
                     "file": "(the vault answered it with a file)"}[case]
            check(said(app, words, page_bound + 10),
                  "%s: one line says why: %r" % (name, app.lines()))
            check(not any("s3cr3t" in line for line in app.lines()),
                  "%s: and not the sign-in's state" % name)
            way_back(name, app, started, page_bound)
        else:
            status = int(case[:3])
            check(said(app, "(HTTP %d)" % status, page_bound + 10),
                  "%s: one line says why: %r" % (name, app.lines()))
            way_back(name, app, started, page_bound)
        check(app.process.poll() is None, "%s: the app still runs" % name)


def inner(binary, only=None):
    for road in ("start", "reload", "lock", "other"):
        cases = ["stall", "403out", "403home", "410", "hang"]
        if road in ("start", "reload"):
            # The page's own answer: whole but its script never comes, sent on, a file.
            cases += ["script", "sent on", "file"]
        for case in cases:
            if only and "%s, %s" % (road, case) not in only.split(";"):
                continue
            run_row(binary, road, case)
    return tally.exit_code("vault window returns")


def outer(binary, *only):
    with Sandbox() as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, *only, timeout=1000)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:]))
    sys.exit(outer(os.path.abspath(sys.argv[1]), *sys.argv[2:]))

#!/usr/bin/python3
"""The vault page's own loads are judged by where they go: the page reloading itself on a route
kept in its fragment, and the page sent to the app address from a route it pushed, each into a
502 or a 429, come back by themselves; into a 404, our page says so and its button brings the
vault page back. Another page of the vault that answers 500 gives way to the vault page; one that
never answers is stopped at its bound, and the page it left runs on under a line that says so;
one that answers 403 with no link gets our page with its button; and one that answers only
after 20 s is waited for while the page it left stays shown.

Usage: vault_page_loads_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses and a temporary HOME.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import Sandbox, colour_pixels, screenshot, wait_for, xdotool  # noqa: E402
import vault_not_ready_test  # noqa: E402
from tally import Tally  # noqa: E402
from vault_not_ready_test import ANSWER_WITHIN, LONGEST_BACK_OFF, lines_of, painted  # noqa: E402

tally = Tally()
check = tally.check

# The page keeps its route where a single-page app does, asks the vault once a second what to do
# next (so that the test moves it the way the app itself would), and says so each time it runs.
PAGE = """<!doctype html><html><head><title>Pelmoran</title></head>
<body style="background:#dbeafe;margin:0"><h1>Vault</h1>
<a id="sub500" href="/app/sub500">failing page</a> <a id="slowsub" href="/app/slowsub">slow page</a>
<a id="redirect" href="/app/r">moved page</a>
<a id="stuck" href="/app/stuck">stuck page</a> <a id="sub403" href="/app/sub403">forbidden page</a>
<script>
%s
setInterval(function () {
  fetch("/report?tick").then(function (r) { return r.text(); }).then(function (order) {
    if (order === "reload") location.reload();
    else if (order === "home") location.href = "/app/";
    else if (order.indexOf("follow:") === 0) document.getElementById(order.slice(7)).click();
  });
}, 1000);
</script></body></html>"""
ROUTES = {
    "fragment": 'if (!location.hash) location.hash = "#/vault";',
    "pushed": 'history.pushState({}, "", "/app/settings");',
    "none": "",
}
SLOW_PAGE = b"""<!doctype html><html><body><h1>Report</h1><script>
fetch("/report?slowsub");
</script></body></html>"""
SLOW_ANSWER = 20
# How long another page of the vault is waited for.
OTHER_PAGE_WITHIN = 60
# Our page's button back to the vault page, and the bar of a line over a page that stays.
BUTTON_COLOUR = "#2563eb"
LINE_COLOUR = "#fde68a"


class World:
    mode = "200"  # what the vault answers to the app page: 200, another status, or hang
    released = threading.Event()  # a hung answer to the app page goes on
    unstuck = threading.Event()  # the stuck page's connection is let go
    route = "fragment"
    order = None  # what the page does next, handed to it once
    order_taken = None  # when the page took it
    log = []  # (when, path, status)
    lock = threading.Lock()


class ReloadingVault(e2e_test.Vault):
    def do_GET(self):
        with World.lock:
            mode = World.mode
            order = World.order if self.path == "/report?tick" else None
            if order:
                World.order = None
                World.order_taken = time.monotonic()
        status, body = 200, b"ok"
        if self.path == "/app/r":
            # A vault page that moved to the app page, as a proxy's login or a renamed route.
            with World.lock:
                World.log.append((time.monotonic(), self.path, 302))
            self.send_response(302)
            self.send_header("Location", "/app/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/app/" and mode == "hang":
            World.released.wait(60)
            with World.lock:
                mode = World.mode
        if self.path == "/app/":
            if mode.isdigit() and mode != "200":
                status = int(mode)
                body = b"<html><body><h1>%d from the proxy</h1></body></html>" % status
            else:
                body = (PAGE % ROUTES[World.route]).encode()
        elif self.path == "/app/sub500":
            status, body = 500, b"<html><body><h1>500 Internal Server Error</h1></body></html>"
        elif self.path == "/app/sub403":
            status, body = 403, b"<html><body><h1>403 Forbidden</h1></body></html>"
        elif self.path == "/app/stuck":
            with World.lock:
                World.log.append((time.monotonic(), self.path, 0))
            World.unstuck.wait(OTHER_PAGE_WITHIN * 3)
            return
        elif self.path == "/app/slowsub":
            time.sleep(SLOW_ANSWER)
            body = SLOW_PAGE
        elif self.path.startswith("/report"):
            body = (order or "ok").encode()
        else:
            return super().do_GET()
        with World.lock:
            World.log.append((time.monotonic(), self.path, status))
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        try:
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the app let go of this load


def answered(path, since=0.0, status=None):
    """When the vault answered `path` after `since` (with `status`, when given)."""
    with World.lock:
        return [when for when, p, s in World.log
                if p == path and when > since and (status is None or s == status)]


def ticks(since):
    return answered("/report?tick", since)


def diag_lines(path):
    return [line for line in lines_of(path) if line.startswith("Pelmoran: ")]


class App(vault_not_ready_test.App):
    """The app against the reloading vault, its stderr kept under `name`; each run is judged by
    its own requests."""

    vault = ReloadingVault
    world = World

    def __enter__(self):
        with World.lock:
            World.log = []
            World.order = World.order_taken = None
        return super().__enter__()

    def __exit__(self, *exc):
        World.unstuck.set()
        return super().__exit__(*exc)

    def lines(self):
        return diag_lines(self.stderr_path)


def give_order(order):
    """The page's next tick takes `order`; when it did."""
    with World.lock:
        World.order = order
    wait_for(lambda: World.order is None, 10)
    return World.order_taken


def colour_box(colour):
    """Where `colour` shows on the screen: (x, y) of its middle, or None."""
    shot = os.path.join(os.environ["E2E_STATE"], "loads.png")
    screenshot(shot)
    if colour_pixels(shot, colour) < 500:
        return None
    out = subprocess.run(["convert", shot, "-fuzz", "12%", "-fill", "black", "+opaque", colour,
                          "-fill", "white", "-opaque", colour, "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout
    size, x, y = out.strip().split("+")
    width, height = size.split("x")
    return int(x) + int(width) // 2, int(y) + int(height) // 2


def the_way_back(name, since):
    """Our page shows its button, nothing loads the vault page by itself, and a click on the
    button does."""
    button = wait_for(lambda: colour_box(BUTTON_COLOUR), 15)
    check(button, "%s: our page shows its button back" % name)
    check(not wait_for(lambda: answered("/app/", since), LONGEST_BACK_OFF // 5),
          "%s: and the vault page is not asked for by itself" % name)
    if not button:
        return
    clicked = time.monotonic()
    xdotool("mousemove", str(button[0]), str(button[1]), "click", "1")
    check(wait_for(lambda: ticks(clicked), 20),
          "%s: a click on the button brings the vault page back" % name)


def moves_into_errors(binary, route, order, statuses):
    """The page, on `route`, loads the app address again by `order` while the vault's proxy
    answers each of `statuses` in turn: our page and one line each time; the page runs again by
    itself once the vault answers, after an error that passes, and from our page's button after
    one that does not."""
    World.mode, World.route = "200", route
    name = "%s-%s" % (route, order)
    with App(binary, name) as app:
        check(wait_for(lambda: ticks(0), 60), "%s: the vault page runs" % name)
        for n, status in enumerate(statuses):
            what = "%s, %d" % (name, status)
            World.mode = str(status)
            ordered = give_order(order)
            check(ordered is not None, "%s: the page took its order" % what)
            ordered = ordered or time.monotonic()
            check(wait_for(lambda: answered("/app/", ordered, status), 10),
                  "%s: the page's own load of the app address was answered so" % what)
            said = "Pelmoran: vault window: the vault page did not load (HTTP %d)" % status
            check(wait_for(lambda: any(line.startswith(said) for line in app.lines()), 10),
                  "%s: one line says why: %r" % (what, app.lines()))
            World.mode = "200"
            ready = time.monotonic()
            if status == 404:
                the_way_back(what, ready)
            else:
                check(wait_for(lambda: ticks(ready), LONGEST_BACK_OFF + 10),
                      "%s: the vault page runs again by itself once the vault answers" % what)
                if ticks(ready):
                    print("measured: %s: the vault page ran %.1f s after the vault answered "
                          "again" % (what, ticks(ready)[0] - ready), flush=True)
            check(len(app.lines()) == n + 1, "%s: one line for the run: %r" % (what, app.lines()))
        check(app.process.poll() is None, "%s: the app still runs" % name)


def another_page_answers_500(binary):
    """A link inside the vault to a page that answers 500: our page in its place, one line, and
    the vault page by itself after the back-off, since the proxy's page has no way back. The page
    sits on a route in its fragment, so the address that the window showed when the link's load
    started is not the app address either."""
    World.mode, World.route = "200", "fragment"
    with App(binary, "sub500") as app:
        check(wait_for(lambda: ticks(0), 60), "sub500: the vault page runs")
        followed = give_order("follow:sub500") or time.monotonic()
        check(wait_for(lambda: answered("/app/sub500", followed, 500), 10),
              "sub500: the link was followed and answered 500")
        failed = (answered("/app/sub500", followed) or [followed])[0]
        check(wait_for(lambda: any("(HTTP 500)" in line for line in app.lines()), 10),
              "sub500: one line says why: %r" % app.lines())
        check(wait_for(lambda: answered("/app/", failed), LONGEST_BACK_OFF + 10),
              "sub500: the vault page is loaded again")
        again = (answered("/app/", failed) or [time.monotonic()])[0]
        check(wait_for(lambda: ticks(again), 20), "sub500: and it runs")
        print("measured: sub500: the vault page was asked for %.1f s after the 500"
              % (again - failed), flush=True)
        check(len(app.lines()) == 1, "sub500: one line: %r" % app.lines())

        # A page that never answers: stopped at its bound, the page it left runs on under a line.
        World.unstuck.clear()
        followed = give_order("follow:stuck") or time.monotonic()
        check(wait_for(lambda: answered("/app/stuck", followed), 10),
              "stuck: the link was followed")
        said = "a vault page did not answer within %d s; its load was stopped" % OTHER_PAGE_WITHIN
        check(wait_for(lambda: any(said in line for line in app.lines()), OTHER_PAGE_WITHIN + 15),
              "stuck: one line at the bound: %r" % app.lines())
        stopped = time.monotonic()
        check(wait_for(lambda: ticks(stopped), 10), "stuck: the page it left runs on")
        check(wait_for(lambda: colour_box(LINE_COLOUR), 10), "stuck: a line over it says why")
        check(painted(), "stuck: and the page is still shown")
        check(not answered("/app/", followed), "stuck: the vault page was not loaded over it")
        World.unstuck.set()

        # A page refused with no link: our page and its button back.
        followed = give_order("follow:sub403") or time.monotonic()
        check(wait_for(lambda: answered("/app/sub403", followed, 403), 10),
              "sub403: the link was followed and answered 403")
        check(wait_for(lambda: any("(HTTP 403)" in line for line in app.lines()), 10),
              "sub403: one line says why: %r" % app.lines())
        check(not colour_box(LINE_COLOUR), "sub403: the line of the stopped page went with it")
        the_way_back("sub403", followed)
        check(len(app.lines()) == 3, "another page: one line each: %r" % app.lines())


def another_page_answers_late(binary):
    """A link inside the vault to a page that answers after 20 s, longer than the app page's
    bound: it is waited for, the vault page stays shown meanwhile, and nothing is reported.
    The page sits at the app address itself, which is what the window showed when the link's
    load started."""
    World.mode, World.route = "200", "none"
    with App(binary, "slowsub") as app:
        check(wait_for(lambda: ticks(0), 60), "slowsub: the vault page runs")
        followed = give_order("follow:slowsub") or time.monotonic()
        # WebKit holds back the page's own requests while another load is under way, so what
        # shows on the screen past the app page's bound is what tells that the page stayed.
        wait_for(lambda: time.monotonic() > followed + ANSWER_WITHIN + 1.5, ANSWER_WITHIN + 2)
        check(not answered("/report?slowsub") and painted(),
              "slowsub: past the app page's bound, the page it left is still shown")
        check(wait_for(lambda: answered("/report?slowsub", followed), SLOW_ANSWER + 15),
              "slowsub: the slow page loaded: %r" % app.lines())
        check(not answered("/app/", followed), "slowsub: the vault page was not loaded over it")
        check(app.lines() == [], "slowsub: nothing reported: %r" % app.lines())
        check(app.process.poll() is None, "slowsub: the app still runs")


def redirected_into_no_answer(binary):
    """A link inside the vault to a page that the server redirects to the app page, which then
    answers nothing: from the redirect on it is a load of the app page, cut at its bound, and the
    page runs again by itself once the vault answers."""
    World.mode, World.route = "200", "none"
    World.released.clear()
    with App(binary, "redirect") as app:
        check(wait_for(lambda: ticks(0), 60), "redirect: the vault page runs")
        World.mode = "hang"
        followed = give_order("follow:redirect") or time.monotonic()
        check(wait_for(lambda: answered("/app/r", followed, 302), 10),
              "redirect: the link was followed and redirected to the app page")
        said = "(no answer within %d s)" % ANSWER_WITHIN
        check(wait_for(lambda: any(said in line for line in app.lines()), ANSWER_WITHIN + 10),
              "redirect: the app page's bound cut it: %r" % app.lines())
        World.mode = "200"
        World.released.set()
        ready = time.monotonic()
        check(wait_for(lambda: ticks(ready), LONGEST_BACK_OFF + 10),
              "redirect: the vault page runs again by itself")
        check(len(app.lines()) == 1, "redirect: one line for the run: %r" % app.lines())


def inner(binary):
    moves_into_errors(binary, "fragment", "reload", (502, 429, 404))
    moves_into_errors(binary, "pushed", "home", (502, 408))
    another_page_answers_500(binary)
    another_page_answers_late(binary)
    redirected_into_no_answer(binary)
    return tally.exit_code("vault page loads")


def outer(binary):
    with Sandbox() as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=600)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

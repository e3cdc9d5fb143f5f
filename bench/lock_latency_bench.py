#!/usr/bin/python3
"""Latency from a logind session lock to the vault page's lock listener, on the product binary as
built (run it on a release build): 50 Lock signals, median and 99th percentile.

Usage: lock_latency_bench.py BINARY
The page cancels each lock (so nothing reloads between signals) and reports the time its listener
ran; the sender notes the time just before it asks logind's stand-in to emit Lock. Both clocks are
this machine's wall clock.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test  # noqa: E402

SIGNALS = 50

PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head><body><script>
window.addEventListener("pelmoran-desktop-lock", function (e) {
  e.preventDefault();
  var x = new XMLHttpRequest(); x.open("GET", "/report?lock=" + Date.now(), false); x.send();
});
fetch("/report?ready");
</script></body></html>"""


class LatencyVault(e2e_test.Vault):
    def do_GET(self):
        if self.path == "/app/":
            with open(os.path.join(os.environ["E2E_STATE_DIR"], "requests.log"), "a") as f:
                f.write(self.path + "\n")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
            return
        super().do_GET()


def inner(binary):
    import dbus  # python3-dbus, a dependency of python3-dbusmock

    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    log = os.path.join(os.environ["E2E_STATE"], "requests.log")
    app = subprocess.Popen([binary])
    try:
        if not e2e_test.wait_for(lambda: "/report?ready" in e2e_test.read_lines(log), 60):
            raise SystemExit("the vault page never loaded")
        time.sleep(2)  # the watch has found the session by now
        bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        session = dbus.Interface(bus.get_object("org.freedesktop.login1",
                                                "/org/freedesktop/login1/session/c1"),
                                 "org.freedesktop.login1.Session")
        samples = []
        for _ in range(SIGNALS):
            seen = len([l for l in e2e_test.read_lines(log) if l.startswith("/report?lock=")])
            sent_ms = time.time() * 1000
            session.Lock()

            def reported():
                locks = [l for l in e2e_test.read_lines(log) if l.startswith("/report?lock=")]
                return locks[seen:] if len(locks) > seen else None

            got = e2e_test.wait_for(reported, 10)
            if not got:
                raise SystemExit("a lock never reached the page")
            samples.append(int(got[0].split("=", 1)[1]) - sent_ms)
            time.sleep(0.1)
        samples.sort()
        p99 = samples[min(len(samples) - 1, int(round(0.99 * len(samples))) - 1)]
        print("logind Lock to page listener: median %.1f ms, 99th percentile %.1f ms, max %.1f ms "
              "(%d signals)" % (statistics.median(samples), p99, samples[-1], len(samples)))
    finally:
        e2e_test.stop(app)
    return 0


def outer(binary):
    with e2e_test.Sandbox(LatencyVault) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=600)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

#!/usr/bin/python3
"""Start-up figures of the product binary as built (run it on a release build):

- cold start of the tray application to the vault page loaded (its script has run), median of 10;
- the native-messaging host role from spawn to exit with stdin closed, median of 30.

Usage: startup_bench.py BINARY
Needs root for the private mount namespace that trusts the throwaway test CA (see tests/e2e).
"""

import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test  # noqa: E402

ORIGIN = "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/"


def host_spawn_ms(binary, runs=30):
    samples = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run([binary, ORIGIN], stdin=subprocess.DEVNULL, check=True)
        samples.append((time.perf_counter() - started) * 1000)
    return statistics.median(samples), min(samples), max(samples)


def inner(binary, runs=10):
    port = os.environ["E2E_PORT"]
    config = os.path.join(os.environ["HOME"], ".config", "com.pelmoran.desktop")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"vault_address": "https://127.0.0.1:" + port, "autostart_set": True}, f)
    log = os.environ["BENCH_LOG"]
    samples = []
    for _ in range(runs):
        before = os.path.getsize(log) if os.path.exists(log) else 0
        started = time.perf_counter()
        app = subprocess.Popen([binary])
        while True:
            if os.path.exists(log) and os.path.getsize(log) > before:
                break
            if time.perf_counter() - started > 60:
                raise SystemExit("the vault page never loaded")
            time.sleep(0.005)
        samples.append((time.perf_counter() - started) * 1000)
        e2e_test.stop(app)
    print("cold start to vault page loaded: median %.0f ms (min %.0f, max %.0f, %d runs)" %
          (statistics.median(samples), min(samples), max(samples), runs))
    return 0


@contextlib.contextmanager
def reporting_sandbox():
    """The test vault's sandbox, its page's reports appended to the file that BENCH_LOG names in
    the sandbox's environment: a report is the page's script having run."""
    log = tempfile.mktemp(prefix="pelmoran-bench-reports-")

    class Recording(e2e_test.Vault):
        def do_GET(self):
            if self.path.startswith("/report"):
                with open(log, "a") as f:
                    f.write(self.path + "\n")
            super().do_GET()

    try:
        with e2e_test.Sandbox(Recording) as sandbox:
            sandbox.env["BENCH_LOG"] = log
            yield sandbox
    finally:
        if os.path.exists(log):
            os.remove(log)


def outer(binary):
    median, low, high = host_spawn_ms(binary)
    print("host role spawn to exit, stdin closed: median %.2f ms (min %.2f, max %.2f, 30 runs)" %
          (median, low, high))
    with reporting_sandbox() as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=900)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

#!/usr/bin/python3
"""Start-up figures of the product binary as built (run it on a release build):

- cold start of the tray application to the vault page loaded (its script has run), median of 10;
- the native-messaging host role from spawn to exit with stdin closed, median of 30.

Usage: startup_bench.py BINARY
Needs root for the private mount namespace that trusts the throwaway test CA (see tests/e2e).
"""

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


def outer(binary):
    median, low, high = host_spawn_ms(binary)
    print("host role spawn to exit, stdin closed: median %.2f ms (min %.2f, max %.2f, 30 runs)" %
          (median, low, high))
    tmp = tempfile.mkdtemp(prefix="pelmoran-bench-")
    log = os.path.join(tmp, "reports.log")

    class Recording(e2e_test.Vault):
        def do_GET(self):
            if self.path.startswith("/report"):
                with open(log, "a") as f:
                    f.write(self.path + "\n")
            super().do_GET()

    e2e_test.Vault = Recording
    xvfb = None
    try:
        e2e_test.make_certs(tmp)
        server = e2e_test.start_vault(tmp)
        bundle = os.path.join(tmp, "bundle.pem")
        with open(bundle, "wb") as out:
            for part in (e2e_test.SYSTEM_BUNDLE, os.path.join(tmp, "ca.pem")):
                with open(part, "rb") as f:
                    out.write(f.read())
        xvfb, display = e2e_test.start_xvfb()
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WEBKIT_")) and not k.lower().endswith("_proxy")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(tmp, "xdg"),
                   DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   ASAN_OPTIONS="detect_leaks=0", E2E_PORT=str(server.server_address[1]),
                   BENCH_LOG=log)
        cmd = ("mount --bind \"$1\" " + e2e_test.SYSTEM_BUNDLE +
               " && exec dbus-run-session -- /usr/bin/python3 \"$2\" --inner \"$3\"")
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", cmd, "sh",
                                 bundle, os.path.abspath(__file__), binary], env=env, timeout=900)
        server.shutdown()
        return result.returncode
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

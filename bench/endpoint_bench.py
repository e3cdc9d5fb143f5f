#!/usr/bin/python3
"""Round trip of the desktop endpoint's "hello" op from the vault page, on the product binary as
built (run it on a release build): performance.now() around each fetch, 100 calls after 10 to
warm up, median and 99th percentile. Goal: median under 2 ms.

Usage: endpoint_bench.py BINARY
"""

import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test  # noqa: E402

CALLS = 100

PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head><body><script>
(async () => {
  const call = () => fetch("/app/__desktop/quick-unlock",
      {method: "POST", body: '{"op":"hello"}'}).then((r) => r.text());
  for (let i = 0; i < 10; i++) await call();
  const samples = [];
  const first = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const start = performance.now();
    await call();
    samples.push(performance.now() - start);
  }
  // The engine rounds performance.now() coarsely; the mean over the run is finer.
  const mean = (performance.now() - first) / CALLS;
  fetch("/report?samples=" + encodeURIComponent(JSON.stringify({samples, mean})));
})();
</script></body></html>""".replace(b"CALLS", str(CALLS).encode())


def inner(binary):
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    log = os.path.join(os.environ["E2E_STATE"], "requests.log")
    app = subprocess.Popen([binary])
    try:
        def reported():
            lines = [l for l in e2e_test.read_lines(log) if l.startswith("/report?samples=")]
            return lines[0] if lines else None

        line = e2e_test.wait_for(reported, 90)
        if not line:
            raise SystemExit("the page never reported its samples")
        import urllib.parse
        report = json.loads(urllib.parse.unquote(line.split("=", 1)[1]))
        samples = sorted(report["samples"])
        p99 = samples[min(len(samples) - 1, int(round(0.99 * len(samples))) - 1)]
        print("hello op round trip from the page: median %.2f ms, 99th percentile %.2f ms, "
              "max %.2f ms, mean %.3f ms (%d calls)" % (statistics.median(samples), p99,
                                                         samples[-1], report["mean"],
                                                         len(samples)))
    finally:
        e2e_test.stop(app)
    return 0


def outer(binary):
    with e2e_test.Sandbox(e2e_test.page_vault(PAGE)) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary, timeout=600)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

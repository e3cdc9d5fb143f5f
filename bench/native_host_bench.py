#!/usr/bin/python3
"""The native-messaging host's figures (run it on a release build), each a median of 30:

- /bin/true spawned from here, as the baseline;
- the host role spawned from here until it exits with its stdin closed;
- a "state" round trip through a running host to a running app; and the whole of a browser's
  one-shot use: spawn, one "state", reply, exit.

The app is the product's socket server over the real extension-unlock state, in a copy of the
product binary whose tray module is the test stand-in of tests/bridge (no display needed); the
host runs from the same copy, so that the two check each other as in the product.

Usage: native_host_bench.py BINARY BRIDGE_TEST_APP_MODULE
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from nm_client import ORIGIN, Host, TestApp, stage_test_app  # noqa: E402

RUNS = 30


def spawn_ms(commands, env):
    """Spawn to exit of each command, taken in turns so that a busy machine weighs on all alike."""
    samples = [[] for _ in commands]
    cpu = [[] for _ in commands]
    for _ in range(RUNS):
        for argv, out, used in zip(commands, samples, cpu):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.perf_counter()
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env,
                           check=True)
            out.append((time.perf_counter() - started) * 1000)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            used.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) *
                        1000)
    return samples, cpu


def report(what, samples):
    print("%-52s median %7.2f ms (min %.2f, max %.2f, %d runs)" %
          (what, statistics.median(samples), min(samples), max(samples), len(samples)))
    return statistics.median(samples)


def main(binary, module):
    tmp = tempfile.mkdtemp(prefix="pelmoran-host-bench-")
    app = None
    try:
        copy, env = stage_test_app(tmp, binary, module)

        (true_samples, host_samples), (true_cpu, host_cpu) = spawn_ms(
            [["/bin/true"], [copy, ORIGIN]], env)
        print("load average: %.1f on %d CPUs" % (os.getloadavg()[0], os.cpu_count()))
        true_ms = report("/bin/true, spawn to exit", true_samples)
        host_ms = report("host role, spawn to exit (stdin closed)", host_samples)
        report("/bin/true, CPU time (user + system)", true_cpu)
        report("host role, CPU time (user + system)", host_cpu)

        app = TestApp(copy, env)
        if not app.ready:
            raise SystemExit("the app did not start")
        host = Host(copy, env)
        samples = []
        for i in range(RUNS):
            started = time.perf_counter()
            reply = host.ask({"op": "state", "id": i})
            samples.append((time.perf_counter() - started) * 1000)
            if not reply or reply.get("id") != i or "gen" not in reply:
                raise SystemExit("unexpected reply %r" % reply)
        host.close()
        report("\"state\" round trip through a running host", samples)

        samples = []
        for i in range(RUNS):
            started = time.perf_counter()
            one = Host(copy, env)
            reply = one.ask({"op": "state", "id": i})
            one.close()
            samples.append((time.perf_counter() - started) * 1000)
            if not reply or "gen" not in reply:
                raise SystemExit("unexpected reply %r" % reply)
        report("spawn, one \"state\" to the app, reply, exit", samples)

        over = host_ms - true_ms
        print("host spawn to exit over /bin/true: %.2f ms (goal: at most 3 ms) -> %s" %
              (over, "met" if over <= 3 else "NOT met"))
    finally:
        if app:
            app.quit()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

#!/usr/bin/python3
"""The tray application against its floor: a bare program (bench/bare_view.cpp) that shows one
sandboxed WebKitGTK view of the same test vault page and does nothing else.

Both are started in turns in one run (the order swaps every round), so that the load of a shared
machine falls on both alike; compare the ratios, not the absolute figures:

- cold start to the vault page loaded (its script has run: its report reached the test vault),
  10 starts each with a fresh profile (no web data, no window state, no local data folder; only
  the settings that name the vault) and 10 with the profile that the runs before left;
- resident (RSS) and proportional (PSS) memory of the UI process 3 s after the load, from
  /proc/PID/smaps_rollup, over all 20 starts; and its private memory (USS), which unlike PSS does
  not change with what else runs on the machine and maps the same libraries.

Prints each median, the ratios app/bare and the load average before and after.

Usage (as root, for the private mount namespace that trusts the throwaway test CA; see
tests/e2e), from the source tree after a release build with the benchmarks, which the release
preset leaves out by default:

    cmake --preset release -DBUILD_TESTING=ON && cmake --build --preset release -j 4
    bench/startup_vs_bare_bench.py build/release [ROUNDS]

Every wait has a time-out: a page that never loads or a process that does not end fails the run
with a message instead of hanging it.
"""

import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test  # noqa: E402
import startup_bench  # noqa: E402

LOAD_TIMEOUT = 60  # s, from spawn to the page's report
SETTLE = 3.0  # s after the load, before memory is read
EXIT_TIMEOUT = 15  # s for the UI process and then its web processes to end
PR_SET_CHILD_SUBREAPER = 36


def fail(what):
    print("FAILED: " + what, file=sys.stderr, flush=True)
    raise SystemExit(1)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def memory_kib(pid):
    """(Rss, Pss, Uss) of the process in KiB. Pss shares each page among the processes that map
    it, the other programs on the machine among them; Uss, its private pages, does not move with
    them."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                values[key] = int(rest.split()[0])
    return values["Rss"], values["Pss"], values["Private_Clean"] + values["Private_Dirty"]


def children():
    """Processes whose parent is this one: the web and network processes of an ended UI process
    are handed to it, as the subreaper."""
    return [pid for pid, _ in e2e_test.children_of(os.getpid())]


def reap_leftovers():
    """Waits until every process of the run before has ended, so that none competes with the
    next start; kills what outlives the time-out."""
    deadline = time.monotonic() + EXIT_TIMEOUT
    while True:
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                break
        left = children()
        if not left:
            return
        if time.monotonic() > deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + EXIT_TIMEOUT
        time.sleep(0.02)


class Program:
    def __init__(self, name, command, profile):
        self.name = name
        self.command = command
        self.profile = profile  # what a fresh start removes
        self.starts = {"fresh": [], "existing": []}
        self.rss = []
        self.pss = []
        self.uss = []

    def fresh(self):
        for path in self.profile:
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)

    def run(self, log, mode=None):
        """One cold start; records its figures under `mode` (none: a warm-up)."""
        if mode == "fresh":
            self.fresh()
        before = os.path.getsize(log) if os.path.exists(log) else 0
        started = time.perf_counter()
        process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL)
        try:
            while not (os.path.exists(log) and os.path.getsize(log) > before):
                if process.poll() is not None:
                    fail("%s ended with %d before the page loaded" % (self.name, process.returncode))
                if time.perf_counter() - started > LOAD_TIMEOUT:
                    fail("%s: the vault page did not load within %d s" % (self.name, LOAD_TIMEOUT))
                time.sleep(0.002)
            elapsed = (time.perf_counter() - started) * 1000
            time.sleep(SETTLE)
            if process.poll() is not None:
                fail("%s ended with %d after the load" % (self.name, process.returncode))
            rss, pss, uss = memory_kib(process.pid)
        finally:
            e2e_test.stop(process)
            reap_leftovers()
        if mode is not None:
            self.starts[mode].append(elapsed)
            self.rss.append(rss)
            self.pss.append(pss)
            self.uss.append(uss)


def inner(build, rounds):
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("cannot become the subreaper of the programs' processes")
    home = os.environ["HOME"]
    port = os.environ["E2E_PORT"]
    log = os.environ["BENCH_LOG"]
    e2e_test.store_vault_address(port)
    data = os.path.join(home, ".local", "share")
    app = Program("app", [os.path.join(build, "src", "pelmoran-desktop")],
                  [os.path.join(data, "com.pelmoran.desktop"),
                   os.path.join(home, ".config", "com.pelmoran.desktop", ".window-state.json")])
    bare = Program("bare", [os.path.join(build, "bench", "bare_view"),
                            "https://127.0.0.1:%s/app/" % port],
                   [os.path.join(data, "pelmoran-bare-view")])
    print("load average before: %s" % load_average(), flush=True)
    # The first start of each reads its libraries from disk; neither is counted.
    for program in (bare, app):
        program.run(log)
    for mode in ("fresh", "existing"):
        for i in range(rounds):
            for program in ((bare, app) if i % 2 == 0 else (app, bare)):
                program.run(log, mode)
    print("load average after: %s" % load_average())

    def median(values):
        return statistics.median(values)

    rows = [("cold start, fresh profile (ms)", lambda p: p.starts["fresh"]),
            ("cold start, existing profile (ms)", lambda p: p.starts["existing"]),
            ("UI process RSS 3 s after load (MiB)", lambda p: [v / 1024 for v in p.rss]),
            ("UI process PSS 3 s after load (MiB)", lambda p: [v / 1024 for v in p.pss]),
            ("UI process USS 3 s after load (MiB)", lambda p: [v / 1024 for v in p.uss])]
    print("%-38s %9s %9s %7s" % ("median of %d each" % rounds, "app", "bare", "app/bare"))
    for label, values in rows:
        a, b = median(values(app)), median(values(bare))
        print("%-38s %9.1f %9.1f %7.3f" % (label, a, b, a / b))
    for label, values in rows[:2]:
        print("%s: app min %.0f max %.0f; bare min %.0f max %.0f" % (
            label, min(values(app)), max(values(app)), min(values(bare)), max(values(bare))))
    return 0


def outer(build, rounds):
    build = os.path.abspath(build)
    for path in (os.path.join(build, "src", "pelmoran-desktop"),
                 os.path.join(build, "bench", "bare_view")):
        if not os.access(path, os.X_OK):
            fail("%s is missing: build the release preset first" % path)
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        if "CMAKE_BUILD_TYPE:STRING=Release" not in f.read():
            fail("%s is not a release build" % build)
    with startup_bench.reporting_sandbox() as sandbox:
        # No sanitizer runtime options: both are release builds.
        sandbox.env.pop("ASAN_OPTIONS", None)
        # Spawn, load, 3 s, stop: some 6 s a start at most on a loaded machine.
        budget = 120 + (2 + 4 * rounds) * (LOAD_TIMEOUT + SETTLE + 2 * EXIT_TIMEOUT)
        try:
            return sandbox.run(os.path.abspath(__file__), build, str(rounds),
                               timeout=min(budget, 3600))
        except subprocess.TimeoutExpired:
            fail("the run did not end in time")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], int(sys.argv[3])))
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(outer(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 10))

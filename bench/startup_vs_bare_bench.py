#!/usr/bin/python3
"""The tray application against its floor: a bare program (bench/bare_view.cpp) that shows one
sandboxed WebKitGTK view of the same test vault page and does nothing else.

Both are started in turns, run by run (each round one start of each, the order swapping every
round), so that the load of a shared machine falls on both alike; what counts is each round's
difference app - bare, and its spread over the rounds, not the absolute figures:

- cold start to the vault page loaded (its script has run: its report reached the test vault),
  in three kinds of profile, ROUNDS pairs each:
  fresh: no web data, no window state, no local data folder; only the settings that name the
  vault;
  existing: the profile that the runs before left, no keyring running;
  existing, record and keyring: the same, with a quick-unlock record of an earlier run stored and
  an unlocked login keyring (gnome-keyring) running that holds the key it is sealed under, so
  that the start-up's look at the record asks the Secret Service and gets its answer;
- resident (RSS) and proportional (PSS) memory of the UI process 3 s after the load, from
  /proc/PID/smaps_rollup, for each kind of profile; and its private memory (USS), which unlike PSS does
  not change with what else runs on the machine and maps the same libraries.

Prints, for each kind of profile, each program's median, the rounds' differences app - bare as
their mean, standard deviation and 95 % interval of the mean, and the median ratios of memory;
the load average before and after.

Usage (as root, for the private mount namespace that trusts the throwaway test CA; see
tests/e2e), from the source tree after a release build of the program and the floor, which the
release preset leaves out by default (the rest of the tests and benchmarks need not be built):

    cmake --preset release -DBUILD_TESTING=ON &&
      cmake --build --preset release -j 4 --target pelmoran-app bare_view
    bench/startup_vs_bare_bench.py build/release [ROUNDS]

Every wait has a time-out: a page that never loads or a process that does not end fails the run
with a message instead of hanging it.
"""

import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

import dbus
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_test  # noqa: E402
import startup_bench  # noqa: E402
from prox_pairing_test import start_keyring  # noqa: E402

LOAD_TIMEOUT = 60  # s, from spawn to the page's report
SETTLE = 3.0  # s after the load, before memory is read
EXIT_TIMEOUT = 15  # s for the UI process and then its web processes to end
PR_SET_CHILD_SUBREAPER = 36
MODES = ("fresh", "existing", "existing, record and keyring")
# Student's t at 97.5 % for n - 1 degrees of freedom, n pairs; beyond the table, the normal's.
T975 = {2: 12.71, 3: 4.30, 4: 3.18, 5: 2.78, 6: 2.57, 7: 2.45, 8: 2.36, 9: 2.31, 10: 2.26,
        11: 2.23, 12: 2.20, 13: 2.18, 14: 2.16, 15: 2.14, 16: 2.13, 17: 2.12, 18: 2.11,
        19: 2.10, 20: 2.09, 25: 2.06, 30: 2.05}
# What the app's store key and its quick-unlock record are, as the app writes them.
KEY_ATTRIBUTES = {"purpose": "store-protection", "xdg:schema": "com.pelmoran.desktop.StoreKey"}
RECORD_LABEL = b"pelmoran/quick-unlock-restart/v1"
RECORD = (b'{"v":2,"account_id":"bench","tenant_id":"bench","at":1700000000,"limit_secs":600,'
          b'"tries":0,"public":"UEs=","secret_w":"U1c=","token_w":"VFc="}')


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


def mapped_rss(pid):
    """{what is mapped: its RSS in KiB} of the process, from /proc/PID/smaps: each file by its
    path, the anonymous mappings as one ("[anon]"), the heap and the stacks by their names."""
    totals = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if fields and "-" in fields[0] and ":" not in fields[0]:
                name = fields[5] if len(fields) > 5 else "[anon]"
                if name.startswith("[stack"):
                    name = "[stacks]"
            elif fields and fields[0] == "Rss:":
                totals[name] = totals.get(name, 0) + int(fields[1])
    return totals


# The services that the run itself started (the keyring): children of this process that outlive
# every start, and not the leftovers of one.
SERVICES = set()


def children():
    """Processes whose parent is this one but for its own services: the web and network processes
    of an ended UI process are handed to it, as the subreaper."""
    return [pid for pid, _ in e2e_test.children_of(os.getpid()) if pid not in SERVICES]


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
        self.starts = {mode: [] for mode in MODES}
        self.rss = {mode: [] for mode in MODES}
        self.pss = {mode: [] for mode in MODES}
        self.uss = {mode: [] for mode in MODES}
        self.mapped = {}  # mapped_rss of the last counted start of each kind of profile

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
            mapped = mapped_rss(process.pid)
        finally:
            e2e_test.stop(process)
            reap_leftovers()
        if mode is not None:
            self.starts[mode].append(elapsed)
            self.rss[mode].append(rss)
            self.pss[mode].append(pss)
            self.uss[mode].append(uss)
            self.mapped[mode] = mapped


def store_key():
    """The app's store key in the running keyring's default collection, as its first seal makes
    it; the key's bytes."""
    bus = dbus.SessionBus()
    service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1),
                                     dbus_interface="org.freedesktop.Secret.Service")
    default = service.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service")
    collection = bus.get_object("org.freedesktop.secrets", default)
    key = os.urandom(32)
    properties = {"org.freedesktop.Secret.Item.Label": dbus.String("Pelmoran"),
                  "org.freedesktop.Secret.Item.Attributes":
                      dbus.Dictionary(KEY_ATTRIBUTES, signature="ss")}
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(key),
                          "application/octet-stream"), signature="oayays")
    collection.CreateItem(properties, secret, True,
                          dbus_interface="org.freedesktop.Secret.Collection")
    return key


def secret_service_owner():
    """The process that owns the Secret Service's name on the session bus, or None."""
    bus = dbus.SessionBus()
    try:
        return int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                     ["org.freedesktop.secrets"]))
    except dbus.DBusException:
        return None


def write_record(folder, key):
    """A quick-unlock record of an earlier run, sealed under `key` as the app seals it."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    nonce = os.urandom(12)
    path = os.path.join(folder, "quick-unlock-restart.bin")
    with open(path, "wb") as f:
        f.write(nonce + AESGCM(key).encrypt(nonce, RECORD, RECORD_LABEL))
    os.chmod(path, 0o600)


def spread(differences):
    """(mean, standard deviation, half width of the mean's 95 % interval)."""
    n = len(differences)
    mean = statistics.mean(differences)
    if n < 2:
        return mean, 0.0, float("nan")
    sd = statistics.stdev(differences)
    t = T975.get(n) or next((v for k, v in sorted(T975.items()) if k >= n), 1.96)
    return mean, sd, t * sd / n ** 0.5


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
    record_folder = os.path.join(data, "com.pelmoran.desktop")
    print("load average before: %s" % load_average(), flush=True)
    # The first start of each reads its libraries from disk; neither is counted.
    for program in (bare, app):
        program.run(log)
    keyring = None
    try:
        for mode in MODES:
            key = None
            if mode == "existing, record and keyring":
                keyring, up = start_keyring()
                SERVICES.add(keyring.pid)
                if not up:
                    fail("the login keyring did not come up unlocked")
                key = store_key()
            for i in range(rounds):
                if key is not None:
                    # The start reads the record and keeps it: written anew all the same, so
                    # that every start finds one.
                    write_record(record_folder, key)
                for program in ((bare, app) if i % 2 == 0 else (app, bare)):
                    program.run(log, mode)
                # A start that found the service's name unowned would have had the bus start
                # another keyring, whose login keyring is locked: the record then stays shut.
                if key is not None and secret_service_owner() != keyring.pid:
                    fail("the keyring that holds the record's key no longer serves the session")
    finally:
        if keyring is not None:
            keyring.terminate()
            keyring.wait()
    print("load average after: %s" % load_average())

    median = statistics.median
    print("%-44s %9s %9s %24s" % ("cold start to load, %d pairs each (ms)" % rounds,
                                   "app", "bare", "app - bare: mean ± 95 %, sd"))
    for mode in MODES:
        a, b = app.starts[mode], bare.starts[mode]
        mean, sd, half = spread([x - y for x, y in zip(a, b)])
        print("%-44s %9.0f %9.0f %10.0f ± %4.0f, sd %4.0f" % (
            "  " + mode + " (medians)", median(a), median(b), mean, half, sd))
    print("%-44s %9s %9s %9s" % ("memory of the UI process 3 s after the load,",
                                  "app", "bare", "app/bare"))
    print("  median of %d starts each (MiB)" % rounds)
    for mode in MODES:
        for label, values in (("RSS", lambda p: p.rss), ("PSS", lambda p: p.pss),
                              ("USS", lambda p: p.uss)):
            a, b = median(values(app)[mode]) / 1024, median(values(bare)[mode]) / 1024
            print("%-44s %9.1f %9.1f %9.3f" % ("  %s, %s" % (mode, label), a, b, a / b))
    # Where the UI process's resident memory differs from the floor's, as their last starts
    # mapped it: what the app maps that a bare view does not, and what it holds more of.
    for mode in MODES:
        a, b = app.mapped.get(mode), bare.mapped.get(mode)
        if not a or not b:
            continue
        names = set(a) | set(b)
        rows = sorted(((a.get(n, 0) - b.get(n, 0), n) for n in names), reverse=True)
        print("RSS app - bare by mapping, %s, last start of each (KiB), total %+d:" %
              (mode, sum(a.values()) - sum(b.values())))
        for difference, name in rows:
            if abs(difference) >= 128:
                print("  %+7d  %s%s" % (difference, name, "" if name in b else "  (the app's alone)"))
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
        budget = 120 + (2 + 2 * len(MODES) * rounds) * (LOAD_TIMEOUT + SETTLE + 2 * EXIT_TIMEOUT)
        try:
            return sandbox.run(os.path.abspath(__file__), build, str(rounds),
                               timeout=min(budget, 5400))
        except subprocess.TimeoutExpired:
            fail("the run did not end in time")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], int(sys.argv[3])))
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(outer(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 10))

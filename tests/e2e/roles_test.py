#!/usr/bin/python3
"""The product binary's roles as processes: what each maps and what it deletes.

Usage: roles_test.py BINARY
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

ORIGIN = "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/"
# What CTest takes for a skip: a check that this runner cannot make is not counted as passed.
SKIPPED = 77
failures = 0
skipped = []


def check(condition, what):
    global failures
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    failures += 0 if condition else 1


def run(binary, args, env_extra=None, **kwargs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(env_extra or {})
    # The machine's configuration folders are the test's too, as the home is.
    env["XDG_CONFIG_DIRS"] = os.path.join(env.get("HOME", "/nonexistent"), "xdg")
    return subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL, **kwargs)


def check_core_limit(binary, hard):
    """No core dump: the soft limit is down to 1 byte while the process runs, the one value for
    which the kernel hands nothing to a piped crash handler either. (AddressSanitizer lowers it
    to 0 unless told not to.)"""
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update({"HOME": home, "XDG_CONFIG_DIRS": os.path.join(home, "xdg"),
                    "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                           "disable_coredump=0"]))})
        # Started with core files allowed up to the hard limit, whatever this shell allows.
        host = subprocess.Popen([binary, ORIGIN], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                      (hard, hard)))
        try:
            # The limit is set first thing; before that the process may still be the loader's.
            core = []
            for _ in range(100):
                with open("/proc/%d/limits" % host.pid) as f:
                    core = [line.split()[4:6] for line in f
                            if line.startswith("Max core file size")]
                if core and core[0][0] == "1":
                    break
                time.sleep(0.05)
            exe = os.readlink("/proc/%d/exe" % host.pid)
        finally:
            host.stdin.close()
            host.wait(timeout=30)
        check(core and core[0][0] == "1",
              "a running role refuses core dumps, piped ones included (soft limit %r)" % (core,))
        check(exe == binary, "its /proc/PID/exe stays readable for the bridge's peer check")


CORE_LINE = "Pelmoran: crash dumps: cannot be kept from the system's core handler"


def check_core_handler_line(binary):
    """Where the hard limit is 0 the soft one cannot be 1, and a piped core handler gets the dump:
    the role says so in one line, and only then. The core pattern is the system's; each case runs
    in a mount namespace of its own with a file of ours bound over it."""
    cases = (("|/bin/false %p", 0, True), ("core", 0, False))
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    if hard == resource.RLIM_INFINITY or hard >= 2:
        cases += (("|/bin/false %p", 2, False),)
    mapping = [] if os.geteuid() == 0 else ["--map-root-user"]
    # Where this runner may not make a mount namespace (no unprivileged user namespaces), the check
    # cannot be made: a skip, not a failure of the role.
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", *mapping, "true"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        skipped.append("the core handler line: no mount namespace here (%s)" %
                       probe.stderr.strip())
        print("SKIPPED: " + skipped[-1], flush=True)
        return
    for pattern, limit, said in cases:
        with tempfile.TemporaryDirectory() as home:
            path = os.path.join(home, "core_pattern")
            with open(path, "w") as f:
                f.write(pattern + "\n")
            script = 'mount --bind "$1" /proc/sys/kernel/core_pattern || exit 77; shift; exec "$@"'
            done = run("unshare", ["--mount", "--propagation", "private", *mapping, "sh", "-c",
                                   script, "sh", path, binary, "chrome-extension://other/"],
                       {"HOME": home},
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                             (limit, limit)))
            if done.returncode == SKIPPED:
                skipped.append("the core handler line: no mount namespace here")
                print("SKIPPED: " + skipped[-1], flush=True)
                return
            lines = [line for line in done.stderr.splitlines() if line.startswith(CORE_LINE)]
            check(done.returncode == 0 and len(lines) == (1 if said else 0),
                  "pattern %r, hard core limit %d: %s (%r)" %
                  (pattern, limit, "one line" if said else "no line", done.stderr[-300:]))


def main(binary):
    # The dynamic loader names every object it maps, dlopen'ed ones included.
    for args, role in (([ORIGIN], "host"), (["chrome-extension://other/"], "refusal"),
                       (["--forget-pin"], "clean-up")):
        with tempfile.TemporaryDirectory() as home:
            done = run(binary, args, {"LD_DEBUG": "files", "HOME": home})
            mapped = [line for line in done.stderr.splitlines() if "file=" in line]
            toolkit = [line for line in mapped if "gtk" in line or "webkit" in line]
            check(done.returncode == 0 and mapped and not toolkit,
                  "the %s role exits 0 and maps no GTK or WebKit (%d objects mapped)" %
                  (role, len(mapped)))
            check(done.stdout == "", "the %s role writes nothing to stdout" % role)

    # Under a hard limit of 0 or 1 a role that leaves the limit alone looks the same.
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    if hard in (0, 1):
        skipped.append("the core-dump check: this runner's hard core limit is %d" % hard)
        print("SKIPPED: " + skipped[-1], flush=True)
    else:
        check_core_limit(binary, hard)
    check_core_handler_line(binary)

    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, ".local", "share", "com.pelmoran.desktop")
        config = os.path.join(home, ".config", "com.pelmoran.desktop")
        os.makedirs(data)
        os.makedirs(config)
        doomed = ["quick-unlock.bin", "quick-unlock.tmp", "phone-nearby.bin", "phone-nearby.tmp",
                  "phone-nearby-ext.bin", "phone-nearby-ext.tmp", "quick-unlock-restart.bin",
                  "quick-unlock-restart.tmp", "Pelmoran-QuickUnlock.key",
                  "Pelmoran-QuickUnlock.tmp"]
        for name in doomed + ["keep.txt"]:
            open(os.path.join(data, name), "w").close()
        settings = os.path.join(config, "settings.json")
        with open(settings, "w") as f:
            f.write("{}")
        done = run(binary, ["--forget-pin", "--forget-pin"],
                   {"HOME": home, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + home + "/no-bus"})
        left = sorted(os.listdir(data))
        check(done.returncode == 0 and left == ["keep.txt"],
              "--forget-pin deletes the store files and nothing else: %r" % left)
        check(os.path.exists(settings), "--forget-pin leaves the settings alone")
        check(done.stderr.count('the keyring item "Pelmoran" may stay') == 1,
              "--forget-pin without a keyring to reach says, once, that its item may stay: %r"
              % done.stderr)

        for name in doomed:
            open(os.path.join(data, name), "w").close()
        done = run(binary, ["--forget-pin", "chrome-extension://x/"], {"HOME": home})
        check(done.returncode == 0 and len(os.listdir(data)) == len(doomed) + 1,
              "--forget-pin beside an extension origin deletes nothing")

        done = run(binary, ["--forget-pin"], {"XDG_DATA_HOME": os.path.join(home, "nowhere"),
                                              "HOME": home})
        check(done.returncode == 0, "--forget-pin without the data folder ends with 0")

    print("roles: %d passed, %d failed" % (0 if failures else 1, failures))
    if failures:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))

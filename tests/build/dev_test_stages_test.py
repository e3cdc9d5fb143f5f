#!/usr/bin/python3
"""`./dev test` runs every stage (the sanitizer tests, the package tree's, ThreadSanitizer's, the fuzz
smoke) whatever became of the ones before it, prints both summaries, each stage's times and the
skipped tests with their reasons, ends non-zero when any stage failed, and hands JOBS (by default
the processors that a CPU quota leaves) to every build and test it starts. An interrupt or a TERM
ends every build and test that the run started; the next run builds its own trees.

Runs a copy of dev in a temporary folder, with cmake, ctest, the package tree's build and the
package installer replaced by stand-ins that record what they were asked, and fail, skip a test
or block where a row says.

Usage: dev_test_stages_test.py DEV
"""

import fcntl
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

CMAKE = """#!/bin/bash
echo "cmake $*" >> "$STAGES_LOG"
if [ "$1" = --build ]; then
  [[ " $STAGES_FAIL " == *" build-$3 "* ]] && exit 1
  if [ "$3" = "$STAGES_BLOCK" ]; then
    # A build step that a background job of its own outlives unless it is ended too.
    sleep 600 &
    echo "$$ $!" >> "$STAGES_PIDS"
    wait
  fi
  if [ "$3" = fuzz ] && [[ " $STAGES_FAIL " != *" fuzz-none "* ]]; then
    mkdir -p build/fuzz/fuzz
    for t in one two; do
      printf '#!/bin/bash\\necho "fuzz-run %s" >> "$STAGES_LOG"\\n[[ " $STAGES_FAIL " == *" fuzz-%s "* ]] && exit 1\\necho stat::number_of_executed_units: 5\\n' $t $t > build/fuzz/fuzz/$t
      chmod +x build/fuzz/fuzz/$t
    done
  fi
fi
exit 0
"""

PACKAGE_TREE = """import os, sys
with open(os.environ["STAGES_LOG"], "a") as f:
    f.write("package-tree %s JOBS=%s\\n" % (" ".join(sys.argv[1:]), os.environ.get("JOBS")))
sys.exit(1 if " build-package " in " %s " % os.environ["STAGES_FAIL"] else 0)
"""

CTEST = """#!/bin/bash
echo "ctest $*" >> "$STAGES_LOG"
junit=${@: -1}
if [ -n "$STAGES_SKIP" ] && [ "$2" = dev ] && [[ " $* " != *" -L "* ]]; then
  cat > "$junit" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="x" tests="2" skipped="1">
  <testcase name="$STAGES_SKIP" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>ok: began
SKIPPED: no mount namespace here: unshare: Operation not permitted
</system-out></testcase>
  <testcase name="ran" status="run"><system-out></system-out></testcase>
</testsuite>
EOF
fi
if [[ " $STAGES_FAIL " == *" ctest-$2 "* ]]; then
  echo "90% tests passed, 1 tests failed out of 10 ($2)"
  exit 8
fi
echo "100% tests passed, 0 tests failed out of 10 ($2)"
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def sandbox(folder, dev):
    shutil.copy(dev, os.path.join(folder, "dev"))
    os.makedirs(os.path.join(folder, "scripts"))
    os.makedirs(os.path.join(folder, "bin"))
    for preset in ("dev", "tsan"):
        os.makedirs(os.path.join(folder, "build", preset))
    executable(os.path.join(folder, "scripts", "install-deps"), "#!/bin/bash\nexit 0\n")
    os.makedirs(os.path.join(folder, "tests", "build"))
    executable(os.path.join(folder, "tests", "build", "package_tree.py"), PACKAGE_TREE)
    executable(os.path.join(folder, "bin", "cmake"), CMAKE)
    executable(os.path.join(folder, "bin", "ctest"), CTEST)


def environment(folder, fail=(), log="stages.log", **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "JOBS")}
    env.update(PATH=os.path.join(folder, "bin") + ":" + os.environ["PATH"],
               STAGES_LOG=os.path.join(folder, log), STAGES_FAIL=" ".join(fail), JOBS="2",
               STAGES_PIDS=os.path.join(folder, "pids"), STAGES_BLOCK="", STAGES_SKIP="")
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def run(dev, fail, **extra):
    with tempfile.TemporaryDirectory(prefix="pelmoran-dev-") as folder:
        sandbox(folder, dev)
        env = environment(folder, fail, **extra)
        done = subprocess.run([os.path.join(folder, "dev"), "test"], env=env, text=True,
                              capture_output=True, timeout=60)
        return done, read(env["STAGES_LOG"])


def summaries(lines):
    """The two suites' summary lines: those before the skipped tests' count."""
    at = max((i for i, line in enumerate(lines) if line.startswith("skipped: ")), default=None)
    return lines[:at][-2:] if at is not None else []


def main(dev):
    # What failed, and the summaries that come before the skipped tests' line.
    cases = [
        ([], 0, "(dev)", "ThreadSanitizer: 100% tests passed, 0 tests failed out of 10 (tsan)"),
        (["ctest-dev"], 1, "1 tests failed out of 10 (dev)", "out of 10 (tsan)"),
        (["ctest-tsan"], 1, "0 tests failed out of 10 (dev)", "1 tests failed out of 10 (tsan)"),
        (["build-dev"], 1, "no tests ran", "0 tests failed out of 10 (tsan)"),
        (["fuzz-one"], 1, "(dev)", "(tsan)"),
        (["build-package"], 1, "0 tests failed out of 10 (dev)", "0 tests failed out of 10 (tsan)"),
    ]
    failures = []
    for fail, status, first, second in cases:
        done, stages = run(dev, fail)
        lines = done.stdout.strip().splitlines()
        problems = []
        if done.returncode != status:
            problems.append("exit %d, not %d" % (done.returncode, status))
        for stage in ("ctest --preset tsan -j 2", "cmake --build --preset fuzz -j 2",
                      "cmake --build --preset tsan -j 2", "fuzz-run one", "fuzz-run two"):
            if stage not in stages:
                problems.append("never ran: " + stage)
        if "build-dev" not in fail:
            for stage in ("package-tree", "ctest --preset dev -j 2 -L ^package$"):
                if stage not in stages:
                    problems.append("never ran: " + stage)
            if "JOBS=2" not in stages.split("package-tree", 1)[-1].splitlines()[0]:
                problems.append("the package tree's build was not given JOBS")
        # Each stage that ran says its times.
        for name in ("sanitizer build", "sanitizers", "ThreadSanitizer build", "ThreadSanitizer",
                     "fuzz build", "fuzzing"):
            if name + ": did not run" not in lines and not any(
                    line.startswith(name + ": ") and "wall " in line and " user and " in line
                    for line in lines):
                problems.append("no times for " + name)
        if "build-dev" not in fail and "ctest --preset dev" not in stages:
            problems.append("never ran: ctest --preset dev")
        if status != 0 and fail == ["build-package"] and "package" not in done.stderr:
            problems.append("the failed package build is not named: %r" % done.stderr[-300:])
        both = summaries(lines)
        if len(both) < 2 or first not in both[0] or second not in both[1]:
            problems.append("summaries: %r" % lines[-3:])
        if lines[-1:] != ["skipped: none"]:
            problems.append("the last line does not say that no test was skipped: %r" %
                            lines[-1:])
        if status != 0 and "failed:" not in done.stderr:
            problems.append("no line names the failed stage: %r" % done.stderr[-300:])
        if problems:
            failures.append("%s: %s\n%s%s" % (fail, "; ".join(problems), done.stdout,
                                              done.stderr))
    rows = len(cases)
    for row in (skipped_rows, no_fuzz_target, quota, interrupted_rows, one_run_at_a_time):
        found = row(dev)
        rows += len(found)
        failures += [f for f in found if f]
    for failure in failures:
        print(failure)
    print("%d of %d rows as expected" % (rows - len(failures), rows))
    return 1 if failures else 0


def outcome(what, done, problems):
    """A row's failure, or "" when it went as expected."""
    return "%s: %s\n%s%s" % (what, "; ".join(problems), done.stdout, done.stderr) if problems \
        else ""


def skipped_rows(dev):
    """A skipped test is counted and named with its reason, after the summaries; on CI as root it
    fails the run, elsewhere it does not."""
    found = []
    root = os.geteuid() == 0
    for ci, status in ((None, 0), ("true", 1 if root else 0)):
        done, _ = run(dev, [], STAGES_SKIP="first_run_e2e_test", CI=ci)
        lines = done.stdout.strip().splitlines()
        problems = []
        if done.returncode != status:
            problems.append("exit %d, not %d" % (done.returncode, status))
        if lines[-2:] != ["skipped: 1 tests", "  first_run_e2e_test (sanitizers): no mount "
                          "namespace here: unshare: Operation not permitted"]:
            problems.append("the skipped test is not counted and named last: %r" % lines[-3:])
        if status and "skipped tests" not in done.stderr:
            problems.append("the failure does not name the skipped tests: %r" %
                            done.stderr[-300:])
        found.append(outcome("a skipped test, CI=%s" % ci, done, problems))
    return found


def no_fuzz_target(dev):
    done, stages = run(dev, ["fuzz-none"])
    problems = []
    if done.returncode != 1 or "failed: fuzzing" not in done.stderr:
        problems.append("exit %d, and the fuzzing stage not failed: %r" %
                        (done.returncode, done.stderr[-300:]))
    if "no fuzz target" not in done.stderr:
        problems.append("no line says that no fuzz target was built")
    return [outcome("no fuzz target built", done, problems)]


def quota(dev):
    """Without JOBS, a CPU quota of the control group (cgroup v2's cpu.max) caps the builds and
    tests at the processors that it allows; "max" leaves every processor."""
    with open("/proc/self/cgroup") as f:
        if not any(line.startswith("0::") for line in f):
            print("no cgroup v2 here: the quota rows are left out")
            return []
    found = []
    processors = len(os.sched_getaffinity(0))
    for cpu_max, jobs in (("150000 100000", min(2, processors)), ("max 100000", processors)):
        with tempfile.TemporaryDirectory(prefix="pelmoran-cgroup-") as cgroup:
            # The quota of a group above this process's, where a container's often lies.
            with open(os.path.join(cgroup, "cpu.max"), "w") as f:
                f.write(cpu_max + "\n")
            done, stages = run(dev, [], JOBS=None, PELMORAN_CGROUP_FS=cgroup)
        problems = []
        if "cmake --build --preset dev -j %d" % jobs not in stages or \
                "ctest --preset dev -j %d " % jobs not in stages:
            problems.append("not run %d at a time: %r" % (jobs, stages))
        found.append(outcome("cpu.max %s" % cpu_max, done, problems))
    return found


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)
    return predicate()


def interrupted_rows(dev):
    """An interrupt at the terminal (every process of its group) or a TERM of the run alone, while
    the background builds run, ends them and what they started, checked by process id; the run
    says so and ends non-zero. The next run then builds each tree before its tests."""
    found = []
    for what, send, status in (
            ("an interrupt", lambda p: os.killpg(p.pid, signal.SIGINT), 130),
            ("a TERM", lambda p: p.send_signal(signal.SIGTERM), 143)):
        with tempfile.TemporaryDirectory(prefix="pelmoran-dev-") as folder:
            sandbox(folder, dev)
            env = environment(folder, STAGES_BLOCK="tsan")
            # A group of its own, as a shell gives a command it starts.
            first = subprocess.Popen([os.path.join(folder, "dev"), "test"], env=env, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
            problems = []
            pids = []
            if wait_until(lambda: read(env["STAGES_PIDS"]).strip(), 40):
                pids = [int(p) for p in read(env["STAGES_PIDS"]).split()]
                send(first)
            else:
                problems.append("the ThreadSanitizer build never began")
                first.kill()
            try:
                out, err = first.communicate(timeout=40)
            except subprocess.TimeoutExpired:
                os.killpg(first.pid, signal.SIGKILL)
                out, err = first.communicate()
                problems.append("the run did not end")
            if pids and first.returncode != status:
                problems.append("exit %r, not %d" % (first.returncode, status))
            if pids and "ending every build and test" not in err:
                problems.append("the run does not say that it ends its builds: %r" % err[-300:])
            if not wait_until(lambda: all(gone(p) for p in pids), 10):
                problems.append("left running: %r" % [p for p in pids if not gone(p)])
            for pid in pids:
                if not gone(pid):
                    os.kill(pid, signal.SIGKILL)
            found.append(outcome(what + " during the background builds",
                                 subprocess.CompletedProcess([], first.returncode, out, err),
                                 problems))

            env = environment(folder, log="second.log")
            second = subprocess.run([os.path.join(folder, "dev"), "test"], env=env, text=True,
                                    capture_output=True, timeout=60)
            stages = read(env["STAGES_LOG"])
            problems = []
            if second.returncode != 0:
                problems.append("exit %d" % second.returncode)
            for build, tests in (("package-tree", "ctest --preset dev -j 2 -L ^package$"),
                                 ("cmake --build --preset tsan", "ctest --preset tsan"),
                                 ("cmake --build --preset fuzz", "fuzz-run one")):
                if not 0 <= stages.find(build) < stages.find(tests):
                    problems.append("%r did not come before %r" % (build, tests))
            found.append(outcome("a run after " + what, second, problems))
    return found


def one_run_at_a_time(dev):
    """A run while another holds the checkout refuses, and starts nothing."""
    with tempfile.TemporaryDirectory(prefix="pelmoran-dev-") as folder:
        sandbox(folder, dev)
        env = environment(folder)
        with open(os.path.join(folder, "build", "dev-test.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            done = subprocess.run([os.path.join(folder, "dev"), "test"], env=env, text=True,
                                  capture_output=True, timeout=60)
        problems = []
        if done.returncode != 2 or "another ./dev test runs" not in done.stderr:
            problems.append("exit %d: %r" % (done.returncode, done.stderr[-300:]))
        if read(env["STAGES_LOG"]):
            problems.append("it started: %r" % read(env["STAGES_LOG"]))
        return [outcome("a second run beside another", done, problems)]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

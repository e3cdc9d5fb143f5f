#!/usr/bin/python3
"""`./dev test` runs every stage (the sanitizer tests, the package tree's, ThreadSanitizer's, the fuzz
smoke) whatever became of the ones before it, prints both summaries and each stage's times, ends
non-zero when any stage failed, and hands JOBS to every build and test it starts.

Runs a copy of dev in a temporary folder, with cmake, ctest, the package tree's build and the
package installer replaced by stand-ins that record what they were asked and fail where a row
says.

Usage: dev_test_stages_test.py DEV
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

CMAKE = """#!/bin/bash
echo "cmake $*" >> "$STAGES_LOG"
if [ "$1" = --build ]; then
  [[ " $STAGES_FAIL " == *" build-$3 "* ]] && exit 1
  if [ "$3" = fuzz ]; then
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


def run(dev, fail):
    with tempfile.TemporaryDirectory(prefix="pelmoran-dev-") as folder:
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
        log = os.path.join(folder, "stages.log")
        env = dict(os.environ, PATH=os.path.join(folder, "bin") + ":" + os.environ["PATH"],
                   STAGES_LOG=log, STAGES_FAIL=" ".join(fail), JOBS="2")
        done = subprocess.run([os.path.join(folder, "dev"), "test"], env=env, text=True,
                              capture_output=True, timeout=60)
        with open(log) as f:
            stages = f.read()
        return done, stages


def main(dev):
    # What failed, and the summaries that must end the output.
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
        if len(lines) < 2 or first not in lines[-2] or second not in lines[-1]:
            problems.append("summaries: %r" % lines[-2:])
        if status != 0 and "failed:" not in done.stderr:
            problems.append("no line names the failed stage: %r" % done.stderr[-300:])
        if problems:
            failures.append("%s: %s\n%s%s" % (fail, "; ".join(problems), done.stdout,
                                              done.stderr))
    for failure in failures:
        print(failure)
    print("%d of %d rows as expected" % (len(cases) - len(failures), len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

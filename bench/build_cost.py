#!/usr/bin/python3
"""What the suite's builds cost: each tree that `./dev test` builds, configured afresh in a folder
of this script's own with the compiler cache off, built with JOBS steps at once, and measured for
wall time and processor time (user and system, every compiler and linker in), its steps, and the
targets and single steps that take the most. Then the stages of the last `./dev test` run, as it
recorded them under build/.

Pin it as CI's smallest machine would be: `taskset -c 0,1 bench/build_cost.py --jobs 2`.

Usage: build_cost.py [--jobs N] [--trees dev,tsan,fuzz,package] [--top N] [--keep]
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "build"))
import package_tree  # noqa: E402

# What `./dev test` builds of each tree.
TARGETS = {"dev": [], "tsan": ["pelmoran-tsan-tests"], "fuzz": [], "package": []}


def configure(tree, folder, env):
    if tree == "package":
        done = package_tree.configure(SOURCE, folder)
        return done.returncode == 0, package_tree.tree_of(folder), package_tree.environment(SOURCE)
    binary = os.path.join(folder, tree)
    done = subprocess.run(["cmake", "--preset", tree, "-B", binary], cwd=SOURCE, env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stdout[-2000:] + done.stderr[-2000:], file=sys.stderr)
    return done.returncode == 0, binary, env


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime, usage.ru_stime


def step_times(binary):
    """(seconds, output) for every step of the last build, from ninja's log."""
    steps = []
    with open(os.path.join(binary, ".ninja_log")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            start, end, _, output, _ = line.rstrip("\n").split("\t")
            steps.append(((int(end) - int(start)) / 1000.0, output))
    return steps


def target_of(output):
    found = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    return found.group(1) if found else "(link) " + os.path.basename(output)


def measure(tree, folder, jobs, top):
    ok, binary, env = configure(tree, folder, dict(os.environ))
    if not ok:
        return None
    user0, sys0 = children_cpu()
    began = time.monotonic()
    done = subprocess.run(["cmake", "--build", binary, "-j", str(jobs),
                           *[a for t in TARGETS[tree] for a in ("--target", t)]],
                          env=env, capture_output=True, text=True)
    wall = time.monotonic() - began
    user1, sys1 = children_cpu()
    if done.returncode != 0:
        print(done.stdout[-3000:], file=sys.stderr)
        return None
    steps = step_times(binary)
    compiles = [s for s in steps if s[1].endswith(".o")]
    per_target = {}
    for seconds, output in steps:
        per_target[target_of(output)] = per_target.get(target_of(output), 0) + seconds
    print("\n%s: %d steps (%d compiles), wall %.0f s, processors %.0f s user + %.0f s system"
          % (tree, len(steps), len(compiles), wall, user1 - user0, sys1 - sys0))
    print("  compiles %.0f s, links and the rest %.0f s (sum of step times)"
          % (sum(s for s, _ in compiles), sum(s for s, o in steps if not o.endswith(".o"))))
    print("  targets that take the most:")
    for name, seconds in sorted(per_target.items(), key=lambda kv: -kv[1])[:top]:
        print("    %7.1f s  %s" % (seconds, name))
    print("  single steps that take the most:")
    for seconds, output in sorted(steps, reverse=True)[:top]:
        print("    %7.1f s  %s" % (seconds, output))
    return wall, user1 - user0, sys1 - sys0, len(steps)


def last_stages():
    """The stages of the last `./dev test` run: status, wall, user, system."""
    found = []
    build = os.path.join(SOURCE, "build")
    for name in ("sanitizer build", "sanitizers", "ThreadSanitizer build", "ThreadSanitizer",
                 "fuzz build", "fuzzing"):
        path = os.path.join(build, name + ".stage")
        if os.path.isfile(path):
            with open(path) as f:
                found.append((name, f.read().split()[1:]))  # after the run's id
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--trees", default="dev,tsan,fuzz,package")
    parser.add_argument("--top", type=int, default=8)
    parser.add_argument("--keep", action="store_true", help="keep the trees built")
    args = parser.parse_args()
    # Every compile measured, none answered from a cache.
    os.environ["CCACHE_DISABLE"] = "1"
    folder = tempfile.mkdtemp(prefix="pelmoran-build-cost-")
    print("%d processors allowed, %d jobs, load average %.1f; trees in %s"
          % (len(os.sched_getaffinity(0)), args.jobs, os.getloadavg()[0], folder))
    totals = [0.0, 0.0, 0.0]
    try:
        for tree in args.trees.split(","):
            result = measure(tree, folder, args.jobs, args.top)
            if result is None:
                print("%s: the build failed" % tree)
                return 1
            for i in range(3):
                totals[i] += result[i]
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    print("\nall trees: wall %.0f s, processors %.0f s user + %.0f s system" % tuple(totals))
    stages = last_stages()
    if stages:
        print("\nthe last ./dev test, by stage (status, wall s, user, system):")
        for name, fields in stages:
            print("  %-22s %s" % (name, " ".join(fields)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

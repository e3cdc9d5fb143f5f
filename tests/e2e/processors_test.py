#!/usr/bin/python3
"""The processors that the tests count under a CPU quota: the smallest quota on the way from the
process's control group up to the root, rounded up to whole processors; "max" and unreadable
files set none; a machine without cgroup v2 has none.

Usage: processors_test.py
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processors  # noqa: E402
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check


def main():
    rows = [
        # (what, this process's line in /proc/self/cgroup, {group: cpu.max}, quota)
        ("no quota anywhere", "0::/a/b\n", {}, None),
        ("one and a half processors, rounded up", "0::/a/b\n", {"a/b": "150000 100000"}, 2),
        ("a group above the process's sets it", "0::/a/b\n", {"a": "100000 100000"}, 1),
        ("the smallest on the way up", "0::/a/b\n",
         {"": "800000 100000", "a": "300000 100000", "a/b": "max 100000"}, 3),
        ("max is no quota", "0::/a\n", {"a": "max 100000"}, None),
        ("a quota below a processor is one", "0::/a\n", {"a": "1000 100000"}, 1),
        ("a file that says nothing sensible is none", "0::/a\n", {"a": "lots\n"}, None),
        ("the root group", "0::/\n", {"": "200000 100000"}, 2),
        ("cgroup v1 only: none", "4:cpu:/a\n", {"a": "200000 100000"}, None),
    ]
    for what, own, files, wanted in rows:
        with tempfile.TemporaryDirectory(prefix="pelmoran-cgroup-") as root:
            for group, text in files.items():
                os.makedirs(os.path.join(root, group), exist_ok=True)
                with open(os.path.join(root, group, "cpu.max"), "w") as f:
                    f.write(text)
            own_file = os.path.join(root, "own")
            with open(own_file, "w") as f:
                f.write(own)
            got = processors.quota(root, own_file)
            check(got == wanted, "%s: %r, wanted %r" % (what, got, wanted))
    count = processors.processors()
    check(1 <= count <= len(os.sched_getaffinity(0)),
          "this process's processors lie between one and its affinity: %d" % count)
    return tally.exit_code("processors")


if __name__ == "__main__":
    sys.exit(main())

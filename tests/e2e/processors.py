"""How many processors the tests may use: those this process may run on (`taskset`, a CI
runner's share), and no more than a CPU quota of its control group, or of one above it, allows
(a container's: cgroup v2's cpu.max, "QUOTA PERIOD" or "max PERIOD"), as `./dev` counts them."""

import math
import os

CGROUP_FS = "/sys/fs/cgroup"


def quota(cgroup_fs=CGROUP_FS, own="/proc/self/cgroup"):
    """The smallest quota on the way from this process's group to the root, in processors
    (rounded up), or None where there is none."""
    try:
        with open(own) as f:
            group = next((line[3:].strip() for line in f if line.startswith("0::")), None)
    except OSError:
        return None
    if group is None:
        return None
    found = None
    folder = os.path.normpath(cgroup_fs + "/" + group)
    while True:
        try:
            with open(os.path.join(folder, "cpu.max")) as f:
                limit, period = f.read().split()[:2]
            if limit != "max" and int(period) > 0:
                allowed = max(1, math.ceil(int(limit) / int(period)))
                found = allowed if found is None else min(found, allowed)
        except (OSError, ValueError):
            pass
        if folder == os.path.normpath(cgroup_fs):
            return found
        folder = os.path.dirname(folder)


def processors(cgroup_fs=CGROUP_FS):
    count = len(os.sched_getaffinity(0)) or 1
    allowed = quota(cgroup_fs)
    return min(count, allowed) if allowed else count

#!/usr/bin/python3
"""Run after every other test of a CTest run: no test left anything of the program's in the
machine's autostart folder or in the real home. An entry or a manifest of ours fails when it names
a program in a temporary folder or in this build tree (what a test runs), and any file of ours
fails when it was written since the run began; what a real use of the program left before the run
is no failure.

Usage: machine_untouched_test.py BUILD_DIR
"""

import os
import pwd
import sys
import tempfile
import time

IDENTIFIER = "com.pelmoran.desktop"


def run_started(build):
    """When this CTest run began (CTest's log says it to the minute, in local time), or None."""
    try:
        with open(os.path.join(build, "Testing", "Temporary", "LastTest.log")) as f:
            first = f.readline()
    except OSError:
        return None
    words = first.split()
    if len(words) < 5 or not first.startswith("Start testing:"):
        return None
    try:
        started = time.strptime("%d %s %s %s" % (time.localtime().tm_year, *words[2:5]),
                                "%Y %b %d %H:%M")
    except ValueError:
        return None
    return time.mktime(started)


def ours(home):
    """Files and folders of the program's in the machine's autostart folder and in `home`."""
    config = os.path.join(home, ".config")
    entries = [os.path.join("/etc/xdg/autostart", IDENTIFIER + ".desktop"),
               os.path.join(config, "autostart", IDENTIFIER + ".desktop")]
    manifests = [os.path.join(config, browser, "NativeMessagingHosts", IDENTIFIER + ".json")
                 for browser in ("google-chrome", "microsoft-edge", "chromium")]
    manifests.append(os.path.join(home, ".local", "share", IDENTIFIER, "native-host",
                                  IDENTIFIER + ".json"))
    folders = [os.path.join(config, IDENTIFIER), os.path.join(home, ".local", "share", IDENTIFIER),
               os.path.join(home, ".cache", IDENTIFIER)]
    return entries + manifests, folders


def main(build):
    build = os.path.realpath(build)
    test_places = [build, os.path.realpath(tempfile.gettempdir()) + "/"]
    started = run_started(build)
    homes = {pwd.getpwuid(os.getuid()).pw_dir, os.environ.get("HOME") or "/"}
    failures = []
    for home in sorted(homes):
        files, folders = ours(home)
        for path in files:
            try:
                with open(path, "rb") as f:
                    text = f.read().decode(errors="replace")
            except OSError:
                continue
            named = [place for place in test_places if place in text]
            if named:
                failures.append("%s names a program that a test ran, in %s" % (path, named[0]))
        if started is None:
            continue
        # The log gives the start to the minute, rounded down: a little early.
        since = started
        for top in files + folders:
            walked = [(top, [], [])] if os.path.isfile(top) else os.walk(top)
            for folder, subfolders, names in walked:
                for path in [folder] + [os.path.join(folder, n) for n in subfolders + names]:
                    try:
                        changed = os.lstat(path).st_mtime
                    except OSError:
                        continue
                    if changed >= since:
                        failures.append("%s was written during this run" % path)
    for failure in failures:
        print("FAILED: " + failure)
    print("machine untouched: %d failed (run began %s)"
          % (len(failures), time.ctime(started) if started else "at an unknown time"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

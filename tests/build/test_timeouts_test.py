#!/usr/bin/python3
"""Every CTest test of a build tree has a TIMEOUT property of its own, so that a test that hangs
ends its run instead of holding it for CTest's default 1,500 s.

Usage: test_timeouts_test.py CTEST BUILD_DIR
"""

import json
import subprocess
import sys


def main(ctest, build):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True, timeout=50).stdout
    tests = json.loads(listing)["tests"]
    missing = [test["name"] for test in tests
               if not any(p["name"] == "TIMEOUT" for p in test.get("properties", []))]
    if not tests or missing:
        print("tests without a timeout: %r (of %d)" % (missing, len(tests)))
        return 1
    print("all %d tests have a timeout" % len(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

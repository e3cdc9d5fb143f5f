#!/usr/bin/python3
"""The extension bridge in the running tray application, end to end: the host started as the
browser starts it reaches the app, the app registers the host for the browsers, and "--forget-pin"
takes the registration away while the app runs.

Usage: bridge_app_test.py BINARY

Runs in the same sandbox as e2e_test.py: a private Xvfb, session bus and logind, and a temporary
HOME and runtime folder.
"""

import fcntl
import os
import subprocess
import sys
import time

from e2e_test import Sandbox, check, read_bytes, stop, wait_for
from nm_client import Host

BROWSERS = ("google-chrome", "microsoft-edge", "chromium")


def expected_manifest(path):
    """The manifest's bytes, written here from the format rather than by the program."""
    escaped = path.replace("\\", "\\\\").replace('"', '\\"')
    return ("{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/\",\n"
            "    \"chrome-extension://fbplgcjeankdhmiofbplgcjeankdhmio/\"\n"
            "  ],\n"
            "  \"description\": \"Pelmoran desktop app: unlocks the Pelmoran extension with your"
            " phone\",\n"
            "  \"name\": \"com.pelmoran.desktop\",\n"
            "  \"path\": \"" + escaped + "\",\n"
            "  \"type\": \"stdio\"\n"
            "}").encode()


def inner(binary):
    home = os.environ["HOME"]
    data = os.path.join(home, ".local", "share", "com.pelmoran.desktop")
    own = os.path.join(data, "native-host", "com.pelmoran.desktop.json")
    copies = [os.path.join(home, ".config", b, "NativeMessagingHosts", "com.pelmoran.desktop.json")
              for b in BROWSERS]
    sock = os.path.join(os.environ["XDG_RUNTIME_DIR"], "pelmoran-desktop-ext-%d" % os.getuid())

    host = Host(binary, dict(os.environ))
    check(host.ask({"op": "state", "id": 1}) == {"error": "no_app", "id": 1},
          "before the app starts, the host answers \"no_app\"")

    # Another process holds the socket's lock when the app starts: the app says so once, and
    # serves as soon as the lock is free.
    lock_path = sock + ".lock"
    err_path = os.path.join(home, "app-stderr.txt")
    holder = open(lock_path, "w")
    fcntl.flock(holder, fcntl.LOCK_EX)
    with open(err_path, "wb") as err:
        app = subprocess.Popen([binary], stderr=err)
    with open("/proc/self/comm") as comm:
        name = comm.read().strip()
    line = ("Pelmoran: extension bridge: %s is held by process %d (%s); the browser "
            "extension is not served until it is free\n" % (lock_path, os.getpid(), name))
    try:
        check(wait_for(lambda: line in read_bytes(err_path).decode(errors="replace"), 30),
              "a held lock is named in one line: %r" % read_bytes(err_path))
        check(host.ask({"op": "state", "id": 1}) == {"error": "no_app", "id": 1},
              "while it is held, the host finds no app")
        holder.close()
        check(wait_for(lambda: host.ask({"op": "state", "id": 1}).get("gen") == 0, 15),
              "once it is free, \"state\" is answered")
        check(read_bytes(err_path).decode(errors="replace").count("extension bridge") == 1,
              "the line was written once")
    finally:
        holder.close()
        stop(app)
    check(not os.path.exists(sock) and not os.path.exists(lock_path),
          "an orderly exit leaves neither the socket nor its lock")

    # The run above registered the host already: without its manifests, the wait below sees this
    # start's registration, which --forget-pin must not meet still to come.
    for path in [own] + copies:
        if os.path.exists(path):
            os.remove(path)
    app = subprocess.Popen([binary])
    try:
        check(wait_for(lambda: os.path.exists(sock), 30), "the app serves its socket")
        check(oct(os.stat(sock).st_mode & 0o777) == "0o600", "the socket is the user's alone")
        reply = host.ask({"op": "state", "id": "s"})
        check(reply == {"gen": 0, "id": "s", "near": False, "open": False, "ready": False},
              "with the app running, \"state\" comes from the app: %r" % reply)
        reply = host.ask({"op": "wrap", "id": 2, "k": "A" * 43})
        check(reply == {"error": "off", "id": 2},
              "extension unlock is off until the vault page allows it: %r" % reply)

        manifest = expected_manifest(os.path.realpath(binary))
        check(wait_for(lambda: read_bytes(own) == manifest and
                       all(read_bytes(c) == manifest for c in copies), 20),
              "the manifest, byte for byte, in the app's folder and each browser's")

        done = subprocess.run([binary, "--forget-pin"], capture_output=True, timeout=60)
        check(done.returncode == 0, "--forget-pin ends with 0 while the app runs")
        check(not os.path.exists(own) and not os.path.exists(os.path.dirname(own)) and
              not any(os.path.exists(c) for c in copies),
              "--forget-pin removes every manifest and the emptied native-host folder")
        check(app.poll() is None, "the app runs on")
        reply = host.ask({"op": "state", "id": 3})
        check(reply is not None and reply.get("gen") == 0, "and still answers the host")
    finally:
        stop(app)
    code, err = host.close()
    check(code == 0 and err == b"", "the host ends with 0 when its input ends")

    # A restart writes the registration again, and one more leaves the same bytes untouched.
    stamps = []
    for _ in range(2):
        app = subprocess.Popen([binary])
        try:
            check(wait_for(lambda: read_bytes(own) == manifest, 30),
                  "a start registers the host again")
            time.sleep(1)
            stamps.append(os.stat(own).st_mtime_ns)
        finally:
            stop(app)
    check(stamps[0] == stamps[1], "an identical manifest is left untouched")
    return 0


def outer(binary):
    with Sandbox() as sandbox:
        result = sandbox.run(os.path.abspath(__file__), binary)
    print("bridge in the app: %s" % ("passed" if result == 0 else "FAILED"))
    return result


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

#!/usr/bin/python3
"""The extension bridge end to end: the product binary started as the browser starts it, relaying
to the product's socket server in a running process of the same executable.

Usage: bridge_e2e_test.py BINARY TEST_APP_MODULE

The server process is a copy of the product binary whose tray module is a test stand-in
(tests/bridge/bridge_app_module.cpp): it serves the socket with the product's server over the
real extension-unlock state, and takes the phone's approval and the session state from the test.
The host runs from the same copy, so that the two check each other as in the product.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from tally import Tally
from nm_client import Host, TestApp, stage_test_app



_tally = Tally()
# What CTest takes for a skip: a check that this runner cannot make is not counted as passed.
SKIPPED = 77
skipped = []
check = _tally.check


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def raw_exchange(path, line, user=None):
    """A client that is not our host: the same user (another executable) or another uid."""
    # The server may close before the request is even written: that is no reply too.
    code = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
            "out=b''\ntry:\n s.sendall(sys.argv[2].encode())\n while True:\n"
            "  d=s.recv(4096)\n  if not d: break\n  out+=d\nexcept ConnectionError:\n pass\n"
            "sys.stdout.write(out.decode())\n")
    kwargs = {}
    if user is not None:
        kwargs["user"] = user
        kwargs["group"] = user
    done = subprocess.run(["/usr/bin/python3", "-c", code, path, line], capture_output=True,
                          text=True, timeout=20, **kwargs)
    return done.returncode, done.stdout + done.stderr


def main(binary, module):
    tmp = tempfile.mkdtemp(prefix="pelmoran-bridge-")
    app = None
    hosts = []
    try:
        copy, env = stage_test_app(tmp, binary, module)
        runtime = env["XDG_RUNTIME_DIR"]
        sock = os.path.join(runtime, "pelmoran-desktop-ext-%d" % os.getuid())

        host = Host(copy, env)
        hosts.append(host)
        check(host.ask({"op": "state", "id": 1}) == {"error": "no_app", "id": 1},
              "no app: \"no_app\"")

        app = TestApp(copy, env)
        check(app.ready and os.path.exists(sock), "the app listens on its socket")
        reply = host.ask({"op": "state", "id": 1})
        check(reply == {"gen": 0, "id": 1, "near": False, "open": False, "ready": False},
              "app running: \"state\" answered through the app: %r" % reply)
        check(host.ask({"op": "wrap", "id": 2, "k": b64url(bytes(32))}) ==
              {"error": "off", "id": 2}, "\"wrap\" while extension unlock is off: \"off\"")

        # An upgrade as a package manager makes it: the new file written beside the binary and
        # renamed over it while the app runs the old one. From here on every host started runs
        # the new file, and the app and it must still know each other.
        old_inode = os.stat(copy).st_ino
        shutil.copy2(copy, copy + ".new")
        os.rename(copy + ".new", copy)
        check(os.stat(copy).st_ino != old_inode and
              os.readlink("/proc/%d/exe" % app.process.pid).endswith(" (deleted)"),
              "the app now runs a replaced file")
        upgraded = Host(copy, env)
        hosts.append(upgraded)
        reply = upgraded.ask({"op": "state", "id": "u"})
        check(reply == {"gen": 0, "id": "u", "near": False, "open": False, "ready": False},
              "after the upgrade, the new host is still served: %r" % reply)

        app.do("enable", "enroll", "unlock")
        check(host.ask({"op": "state", "id": 3})["ready"] is True, "enabled and enrolled: ready")
        key = bytes(range(100, 132))
        wrapped = host.ask({"op": "wrap", "id": 4, "k": b64url(key)})
        check(set(wrapped) == {"id", "w"} and len(wrapped["w"]) == 124,
              "\"wrap\" gives a wrapped key of 124 characters")
        unwrap = {"op": "unwrap", "id": 5, "w": wrapped.get("w", "")}
        check(host.ask(unwrap) == {"error": "closed", "id": 5}, "\"unwrap\" before approval: closed")

        host.send({"op": "wait", "id": "w", "since": 0})
        check(host.recv(1) is None, "\"wait\" holds its reply while nothing changes")
        app.do("approve")
        reply = host.recv(5)
        check(reply == {"gen": 1, "id": "w", "open": True},
              "\"wait\" returns on the phone's approval: %r" % reply)
        reply = host.ask(unwrap)
        check(reply == {"id": 5, "k": b64url(key)}, "\"unwrap\" in the open minute gives the key")
        check(host.ask(unwrap) == {"error": "used", "id": 5}, "the same value again: used")
        app.do("lock")
        check(host.ask({"op": "state", "id": 6}) ==
              {"gen": 1, "id": 6, "near": False, "open": False, "ready": True},
              "a session lock closes the slot")
        app.do("unlock")

        # Clients that are not our own host get nothing at all.
        line = '{"op":"state","id":7}\n'
        code, out = raw_exchange(sock, line)
        check(code == 0 and out == "", "another executable of the same user gets no reply (%r)" % out)
        if os.geteuid() == 0:
            os.chmod(tmp, 0o711)
            os.chmod(runtime, 0o711)
            os.chmod(sock, 0o666)
            code, out = raw_exchange(sock, line, user=65534)
            check(code == 0 and out == "", "another uid gets no reply (%r)" % out)
            os.chmod(sock, 0o600)
            os.chmod(runtime, 0o700)
        else:
            skipped.append("another uid's client: only root may start a process as another user")
            print("SKIPPED: " + skipped[-1], flush=True)

        # 32 waits hold every connection: the 33rd client is closed unanswered at once.
        busy = Host(copy, env)
        hosts.append(busy)
        for i in range(32):
            busy.send({"op": "wait", "id": i, "since": 1})
        time.sleep(1.5)
        started = time.monotonic()
        reply = host.ask({"op": "state", "id": 8})
        # Closed unanswered: "no_app" when the close beat the host's write, else "bad" (an empty
        # reply line); either way, at once.
        check(reply in ({"error": "no_app", "id": 8}, {"error": "bad", "id": 8}) and
              time.monotonic() - started < 3,
              "the 33rd client is closed at once without a reply: %r" % reply)
        check(busy.ask({"op": "state", "id": 99}, 3) == {"error": "bad", "id": None},
              "the host's 33rd message in flight is refused with a null id")
        app.do("approve")
        replies = [busy.recv(5) for _ in range(32)]
        check(all(r is not None and r.get("gen") == 2 for r in replies) and
              sorted(r["id"] for r in replies if r) == list(range(32)),
              "one approval answers all 32 waits")
        time.sleep(0.3)
        check(host.ask({"op": "state", "id": 9}).get("gen") == 2,
              "once the waits returned, the next client is served")

        # A socket that is not served by our app gets no request.
        app.quit()
        app = None
        impostor = socket.socket(socket.AF_UNIX)
        if os.path.exists(sock):
            os.unlink(sock)
        impostor.bind(sock)
        impostor.listen(4)
        check(host.ask({"op": "wrap", "id": 10, "k": b64url(key)}) ==
              {"error": "no_app", "id": 10}, "a server that is not our app: \"no_app\"")
        impostor.settimeout(0.1)
        try:
            conn, _ = impostor.accept()
            conn.settimeout(1)
            got = conn.recv(4096)
        except (socket.timeout, ConnectionError):
            got = b""
        check(got == b"", "the request never reached it: %r" % got)
        impostor.close()

        for h in hosts:
            code, err = h.close()
            check(code == 0 and err == b"", "host exits 0 at the end of its input")
        hosts = []
    finally:
        for h in hosts:
            h.process.kill()
        if app:
            app.process.kill()
        shutil.rmtree(tmp, ignore_errors=True)

    code = _tally.exit_code("bridge e2e")
    return SKIPPED if code == 0 and skipped else code


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

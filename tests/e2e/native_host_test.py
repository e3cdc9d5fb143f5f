#!/usr/bin/python3
"""The native-messaging host as a process, with no app running: its framing, limits and ends.

Usage: native_host_test.py BINARY
"""

import os
import struct
import subprocess
import sys
import tempfile
import time

from tally import Tally
from nm_client import Host, ORIGIN

BAD = {"error": "bad", "id": None}


_tally = Tally()
check = _tally.check


def main(binary):
    with tempfile.TemporaryDirectory() as tmp:
        runtime = os.path.join(tmp, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=tmp, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(tmp, "xdg"),
                   ASAN_OPTIONS="detect_leaks=0")

        host = Host(binary, env)
        started = time.monotonic()
        reply = host.ask({"op": "state", "id": 1})
        check(reply == {"error": "no_app", "id": 1} and time.monotonic() - started < 3,
              "no app: \"no_app\" at once with the request's id: %r" % reply)
        check(host.ask({"op": "state"}) == {"error": "no_app", "id": None},
              "a message without an id is answered with a null id")
        check(host.ask(b"") == BAD, "an empty body is \"bad\"")
        for body in (b"[1,2]", b"{\"id\":3} x", b"{\"id\":3}\n{}"):
            check(host.ask(body) == BAD, "%r is \"bad\" with a null id" % body)
        pad = b"{\"id\":4}"
        check(host.ask(pad + b" " * (4096 - len(pad))) == {"error": "no_app", "id": 4},
              "a body of 4,096 bytes is relayed")
        check(host.ask(b"{\"id\":5}" + b" " * 4089) == BAD,
              "a body of 4,097 bytes is read, dropped and answered \"bad\" without its id")
        check(host.ask({"id": 6}) == {"error": "no_app", "id": 6},
              "the frame after an over-long one is read normally")
        raw = host.ask(b"{\"id\":{\"b\":1, \"a\":[1, 2]}}", 10)
        check(raw == {"error": "no_app", "id": {"a": [1, 2], "b": 1}},
              "an object as id comes back as that value")
        code, err = host.close()
        check(code == 0 and err == b"", "end of input: exit 0, nothing on stderr (%r)" % err)

        for cut, what in ((b"\x10\x00", "inside the length"),
                          (struct.pack("<I", 10) + b"{\"id\"", "inside a body")):
            host = Host(binary, env)
            host.send_raw(cut)
            code, _ = host.close()
            check(code == 0 and host.recv_raw(1) is None,
                  "input ending %s: exit 0 and no reply" % what)

        # A browser that closed our stdout ends the host at its next reply, quietly.
        read_end, write_end = os.pipe()
        os.close(read_end)
        host = Host(binary, env, stdout=write_end)
        os.close(write_end)
        host.send({"op": "state", "id": 1})
        code = host.process.wait(10)
        check(code == 0, "a closed stdout ends the host with exit code 0 (got %r)" % code)

    return _tally.exit_code("native host")


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))

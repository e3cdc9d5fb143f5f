"""A client that speaks the browser's native-messaging framing to the host process: a 4-byte
little-endian length, then that many bytes of JSON, in both directions."""

import json
import os
import select
import shutil
import struct
import subprocess
import time

ORIGIN = "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/"


class Host:
    """The product binary started as the browser starts it: the extension's origin as argv[1],
    messages on stdin, replies on stdout."""

    def __init__(self, binary, env, stdout=subprocess.PIPE):
        self.process = subprocess.Popen([binary, ORIGIN], stdin=subprocess.PIPE, stdout=stdout,
                                        stderr=subprocess.PIPE, env=env)
        self.buffer = b""

    def send_raw(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, message):
        body = message if isinstance(message, bytes) else json.dumps(message).encode()
        self.send_raw(struct.pack("<I", len(body)) + body)

    def _fill(self, size, deadline):
        out = self.process.stdout.fileno()
        while len(self.buffer) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                return False
            chunk = os.read(out, 65536)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def recv_raw(self, timeout=10):
        """One reply body as bytes, or None when none came in time."""
        deadline = time.monotonic() + timeout
        if not self._fill(4, deadline):
            return None
        (length,) = struct.unpack("<I", self.buffer[:4])
        if not self._fill(4 + length, deadline):
            return None
        body, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
        return body

    def recv(self, timeout=10):
        body = self.recv_raw(timeout)
        return None if body is None else json.loads(body)

    def ask(self, message, timeout=10):
        self.send(message)
        return self.recv(timeout)

    def close(self, timeout=10):
        """Ends the input as the browser does; the exit code and what stderr held."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        code = self.process.wait(timeout)
        return code, self.process.stderr.read()


def stage_test_app(tmp, binary, module):
    """A copy of the product binary in `tmp` whose tray module is the test stand-in of
    tests/bridge, so that the app and the host run one executable as in the product. Returns the
    copy's path and an environment with a private HOME and runtime folder."""
    bindir = os.path.join(tmp, "bin")
    os.mkdir(bindir)
    copy = os.path.join(bindir, "pelmoran-desktop")
    shutil.copy2(binary, copy)
    # The build tree lays the modules out from the program as the install does; the stand-in is
    # built among them.
    modules = os.path.normpath(os.path.join(
        bindir, os.path.relpath(os.path.dirname(os.path.abspath(module)),
                                os.path.dirname(os.path.abspath(binary)))))
    os.makedirs(modules, exist_ok=True)
    shutil.copy2(module, os.path.join(modules, "libpelmoran-tray.so"))
    runtime = os.path.join(tmp, "run")
    os.mkdir(runtime, 0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=tmp, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(tmp, "xdg"),
               ASAN_OPTIONS="detect_leaks=0")
    return copy, env


class TestApp:
    """The staged copy in the app role: the product's socket server, driven from stdin."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, text=True)
        self.ready = self.process.stdout.readline().strip() == "ready"

    def do(self, *commands):
        for command in commands:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
            assert self.process.stdout.readline().strip() == "ok"

    def quit(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(10)

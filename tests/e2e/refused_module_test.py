#!/usr/bin/python3
"""A module of another build of the program in place of the installed one, as an upgrade that
replaced some files and not others leaves it: the program refuses it before loading it, so that
none of its code runs, nor the static constructors of the libraries it brings.

- The tray module of another build, which maps WebKit (whose libraries start a thread as they are
  loaded, and fault once unloaded under it): every one of 200 starts ends with 101 and one line
  that says the program and its modules are from different builds and to reinstall; that line
  reaches the journal too, though the tray module that sets the journal up never runs; and the
  module is never loaded (it leaves a file when it is).
- A tray module that is missing, or cannot be read: 101 and one line, the loader's words, ending
  as the other build's does, in "reinstall Pelmoran".
- The "--forget-pin" run with a module of another build, or with none: one line, and a status
  other than 0, since nothing was removed.

Usage: refused_module_test.py BINARY OTHER_TRAY_MODULE PROGRAM_BUILD OTHER_BUILD

Where a mount namespace can be made, the starts run in one whose /run/systemd is a tmpfs holding a
journal socket of the test's own, from which each start's entry is read back; elsewhere the
journal is not checked, and the test says so.
"""

import collections
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import mount_namespace  # noqa: E402
from module_swap_test import replace, stage  # noqa: E402
from tally import Tally  # noqa: E402

TRAY = "libpelmoran-tray.so"
FORGET_PIN = "libpelmoran-forget-pin.so"
STARTS = 200
JOURNAL = "/run/systemd/journal/socket"
tally = Tally()
check = tally.check


def journal_entry(journal):
    """The next entry sent to the journal socket as a dict of its fields; None when none came."""
    try:
        data = journal.recv(65536)
    except BlockingIOError:
        return None
    return {k.decode(): v.decode(errors="replace") for k, v in
            (line.split(b"=", 1) for line in data.split(b"\n") if b"=" in line)}


def run(command, env):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def starts(copy, env, journal, expected):
    """STARTS starts of the program: each must end with 101 and the one line `expected`, and send
    it to the journal when there is one. Each start's entry is read before the next start, so
    that none is lost to a full socket. Stops at the third wrong start."""
    codes = collections.Counter()
    wrong = []
    for i in range(STARTS):
        done = run([copy], env)
        codes[done.returncode] += 1
        entry = journal_entry(journal) if journal else None
        logged = journal is None or (
            entry is not None and entry.get("MESSAGE") == expected[len("Pelmoran: "):] and
            entry.get("PRIORITY") == "4" and entry.get("SYSLOG_IDENTIFIER") == "Pelmoran")
        if done.returncode != 101 or done.stderr.splitlines() != [expected] or not logged:
            wrong.append((i, done.returncode, done.stderr, entry))
            if len(wrong) == 3:
                break
    check(codes == {101: STARTS} and not wrong,
          "a tray module of another build: %d starts, each ends with 101 and one line%s; exit "
          "codes %r, the wrong ones %r" % (STARTS, " that reaches the journal" if journal else "",
                                            dict(codes), wrong))


def inner(binary, other_tray, program_build, other_build, with_journal):
    tmp = tempfile.mkdtemp(prefix="pelmoran-refused-")
    journal = None
    try:
        copy, modules = stage(tmp, binary)
        if not check(modules is not None, "the build tree has its folder of modules"):
            return 1
        if with_journal:
            # /run/systemd is this namespace's own tmpfs.
            os.makedirs(os.path.dirname(JOURNAL))
            journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            journal.bind(JOURNAL)
            # A datagram is in the socket's queue once its sender's sendto returned: a start's
            # entry is there when the start has ended, or it was never sent.
            journal.setblocking(False)
        else:
            print("note: no mount namespace for a journal of the test's own here: the journal "
                  "entries are not checked", flush=True)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        # Nothing of a desktop: the module is refused before the program looks for one.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WEBKIT_", "DISPLAY", "WAYLAND_"))}
        # The module of another build leaves this file when it is loaded.
        marker = os.path.join(tmp, "loaded")
        env.update(HOME=home, ASAN_OPTIONS="detect_leaks=0", PELMORAN_TEST_LOADED_MARKER=marker)
        different = "the program and its modules are from different builds; reinstall Pelmoran"

        tray = os.path.join(modules, TRAY)
        built_tray = os.readlink(tray)
        replace(tray, other_tray)
        starts(copy, env, journal,
               "Pelmoran: start-up: %s is %s, the program %s: %s"
               % (TRAY, other_build, program_build, different))

        check(not os.path.exists(marker), "the tray module of another build was never loaded")

        # A module that is missing or cannot be read: the loader's words, and the same way back.
        os.unlink(tray)
        unreadable = os.path.join(tmp, TRAY)
        shutil.copy(built_tray, unreadable)
        os.chmod(unreadable, 0)
        rows = [("missing", None)]
        # Root reads a file whatever its mode.
        if os.geteuid() != 0:
            rows.append(("unreadable", unreadable))
        else:
            print("note: run as root, which reads any file: no unreadable module", flush=True)
        for what, target in rows:
            if target is not None:
                replace(tray, target)
            done = run([copy], env)
            lines = done.stderr.splitlines()
            check(done.returncode == 101 and len(lines) == 1 and
                  lines[0].startswith("Pelmoran: start-up: " + tray + ": ") and
                  lines[0].endswith(": %s; reinstall Pelmoran" % (
                      "No such file or directory" if target is None else "Permission denied")),
                  "a tray module %s: 101 and one line naming the file, the cause and the way "
                  "back (exit %d): %r" % (what, done.returncode, done.stderr))

        forget = os.path.join(modules, FORGET_PIN)
        replace(forget, other_tray)
        done = run([copy, "--forget-pin"], env)
        expected = ("Pelmoran: forget-pin: %s is %s, the program %s: %s; nothing was removed"
                    % (FORGET_PIN, other_build, program_build, different))
        check(done.returncode == 1 and done.stderr.splitlines() == [expected],
              "--forget-pin with a module of another build: 1 and one line (exit %d): %r"
              % (done.returncode, done.stderr))
        check(not os.path.exists(marker), "nor the clean-up module of another build")
        os.unlink(forget)
        done = run([copy, "--forget-pin"], env)
        lines = done.stderr.splitlines()
        check(done.returncode == 1 and len(lines) == 1 and
              lines[0].startswith("Pelmoran: forget-pin: " + forget + ": ") and
              lines[0].endswith("; reinstall Pelmoran; nothing was removed"),
              "--forget-pin without its module: 1 and one line naming the file (exit %d): %r"
              % (done.returncode, done.stderr))
    finally:
        if journal is not None:
            journal.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return tally.exit_code("refused module")


def outer(binary, other_tray, program_build, other_build):
    args = [binary, other_tray, program_build, other_build]
    mapping, as_user, cannot = mount_namespace()
    if cannot or not os.path.isdir(os.path.dirname(os.path.dirname(JOURNAL))):
        return subprocess.run([sys.executable, os.path.abspath(__file__), "--inner", *args, ""],
                              timeout=280).returncode
    command = "mount -t tmpfs tmpfs /run/systemd && exec " + " ".join(as_user) + \
        " /usr/bin/python3 \"$@\""
    return subprocess.run(["unshare", "-m", "--propagation", "private", *mapping, "sh", "-c",
                           command, "sh", os.path.abspath(__file__), "--inner", *args, "journal"],
                          timeout=280).returncode


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:6], sys.argv[6] == "journal"))
    sys.exit(outer(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), *sys.argv[3:5]))

#!/usr/bin/python3
"""Private session buses that activate only what their test provides.

The system's session bus configuration reads the machine's service folders: on a desktop with a
portal or a keyring installed, the first call to one of their names starts the real service
inside the test, which then answers in place of a stand-in, or holds the name before the stand-in
can own it. A bus of these tests reads one service folder, the test's own (empty unless the test
puts a service there), and nothing else of the machine.

`session_command(folder)` is the command prefix that runs a program on such a bus, guarded:
before the program starts, the bus may activate only the test's own services; after it ended, no
service that the bus started is running, but the test's own. The guard's verdict is a failure of
the test (exit 1, a "FAILED:" line on its standard error) whatever the program's own status was.

Usage (the guard, which session_command puts under dbus-run-session):
    private_bus.py --guard SERVICE_FOLDER PROGRAM [ARGS...]
"""

import glob
import os
import re
import signal
import subprocess
import sys

# A session bus as the system's, but for its service folders: only the test's own, none of the
# machine's (no <standard_session_servicedirs/>), and none of the machine's extra configuration.
SESSION_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>%(address)s</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%(services)s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

BUS = "org.freedesktop.DBus"


def escape(value):
    """VALUE as a D-Bus address holds it: bytes other than these escaped (a blank, say)."""
    plain = set(b"-_/.\\*" b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    return "".join(chr(b) if b in plain else "%%%02x" % b for b in os.fsencode(value))


def xml_escape(value):
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def address(folder):
    """The address of FOLDER's bus, its socket in FOLDER."""
    return "unix:path=" + escape(os.path.join(folder, "bus"))


def services_folder(folder):
    return os.path.join(folder, "session-services")


def session_config(folder):
    """Writes the configuration of a session bus whose only service folder is FOLDER's own; its
    path. The bus's socket lies in FOLDER too (`address`)."""
    os.makedirs(services_folder(folder), exist_ok=True)
    path = os.path.join(folder, "session-bus.conf")
    with open(path, "w") as f:
        f.write(SESSION_CONF % {"address": xml_escape(address(folder)),
                                "services": xml_escape(services_folder(folder))})
    return path


def session_command(folder, python=sys.executable):
    """The words that run a program on a private session bus of FOLDER's, under the guard."""
    return ["dbus-run-session", "--config-file=" + session_config(folder), "--", python,
            os.path.abspath(__file__), "--guard", services_folder(folder)]


def own_names(services):
    """The names that the test's own service files provide."""
    names = set()
    for path in glob.glob(os.path.join(services, "*.service")):
        with open(path) as f:
            names.update(re.findall(r"^Name=(\S+)", f.read(), re.M))
    return names


def bus_call(method, *args):
    done = subprocess.run(["gdbus", "call", "--session", "--dest", BUS, "--object-path",
                           "/org/freedesktop/DBus", "--method", BUS + "." + method, *args],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (method, done.stderr.strip()))
    return done.stdout


def activatable():
    return set(re.findall(r"'([^']+)'", bus_call("ListActivatableNames"))) - {BUS}


def daemon_pid():
    return int(re.search(r"\d+", bus_call("GetConnectionUnixProcessID", BUS).replace("uint32", ""))
               .group())


def descendants(root):
    """{pid: command line} of every process below ROOT."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # The command's name, in parentheses, may hold spaces: the fields follow it.
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in found:
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        found[pid] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                except OSError:
                    found[pid] = "?"
                frontier.append(pid)
    return found


def exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def own_executables(services):
    """The programs that the test's own service files start."""
    programs = set()
    for path in glob.glob(os.path.join(services, "*.service")):
        with open(path) as f:
            programs.update(m.split()[0] for m in re.findall(r"^Exec=(.+)$", f.read(), re.M))
    return programs


def guard(services, program):
    failures = []
    try:
        foreign = activatable() - own_names(services)
        daemon = daemon_pid()
    except (RuntimeError, subprocess.TimeoutExpired, AttributeError) as e:
        print("FAILED: the private session bus answers: %s" % e, file=sys.stderr, flush=True)
        return 1
    if foreign:
        # Checked before the program runs: it must not meet one of them.
        print("FAILED: the test's bus activates only the test's own services, not %s" %
              ", ".join(sorted(foreign)), file=sys.stderr, flush=True)
        return 1
    child = subprocess.Popen(program)
    # The program ends its own way when the run is interrupted; the guard waits for it.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda s, _: child.send_signal(s))
    status = child.wait()
    mine = own_executables(services)
    # The bus forks a watcher of its own (a copy of the daemon) for each service that it starts.
    watcher = exe(daemon)
    started = {pid: line for pid, line in descendants(daemon).items()
               if exe(pid) != watcher and (not line or line.split()[0] not in mine)}
    if started:
        failures.append("the test's bus started no service from outside the test: %r" % started)
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr, flush=True)
    return 1 if failures else (status if status >= 0 else 128 - status)


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[1] != "--guard":
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(guard(sys.argv[2], sys.argv[3:]))

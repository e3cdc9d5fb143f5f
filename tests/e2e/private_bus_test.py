#!/usr/bin/python3
"""The tests' private session bus and its guard: a program runs on a bus that activates only the
test's own services, and the guard fails the run when the bus could activate another's (a service
folder from outside the test) or has started one that is not the test's; a service of the test's
own passes; the program's own status comes through. The bus's folder has a blank in its path, as
the install test's has.

Usage: private_bus_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import private_bus  # noqa: E402
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check

SERVICE = "[D-BUS Service]\nName=%s\nExec=%s '%s'\n"
# A service that never takes its name and ends with its bus.
MONITOR = "/usr/bin/dbus-monitor --address"
# Asks the bus to start NAME, and goes on whatever the answer (the stand-in never answers).
CALL = ("gdbus call --session --dest %s --object-path / --method org.example.Stand.In "
        "--timeout 2 >/dev/null 2>&1; ")


def run(folder, script, config=None):
    command = private_bus.session_command(folder)
    if config:
        command[1] = "--config-file=" + config
    return subprocess.run([*command, "sh", "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=folder)


def main():
    rows = [
        # (what, the test's own services, a folder from outside the test, script, status, said)
        ("a bus with nothing to start runs the program and gives back its status", set(), set(),
         "exit 3", 3, None),
        ("a service of the test's own is started and passes", {"org.example.Own"}, set(),
         CALL % "org.example.Own" + "exit 0", 0, None),
        ("a bus that reads a service folder from outside the test fails before the program",
         set(), {"org.example.Foreign"}, "touch ran", 1, "org.example.Foreign"),
        ("a service that the bus started and that is not the test's fails the test",
         {"org.example.Own"}, set(),
         CALL % "org.example.Own" + "rm session-services/*", 1, "started no service"),
    ]
    for what, own, foreign, script, status, said in rows:
        folder = tempfile.mkdtemp(prefix="pelmoran bus ")
        try:
            config = None
            private_bus.session_config(folder)
            for name in own:
                with open(os.path.join(private_bus.services_folder(folder),
                                       name + ".service"), "w") as f:
                    f.write(SERVICE % (name, MONITOR, private_bus.address(folder)))
            if foreign:
                outside = os.path.join(folder, "outside")
                os.makedirs(outside)
                for name in foreign:
                    with open(os.path.join(outside, name + ".service"), "w") as f:
                        f.write(SERVICE % (name, MONITOR, private_bus.address(folder)))
                config = os.path.join(folder, "leaky.conf")
                with open(private_bus.session_config(folder)) as f:
                    text = f.read()
                with open(config, "w") as f:
                    f.write(text.replace("</busconfig>", "<servicedir>%s</servicedir></busconfig>"
                                         % private_bus.xml_escape(outside)))
            done = run(folder, script, config)
            check(done.returncode == status and (said is None or said in done.stderr) and
                  (status != 1 or "FAILED: " in done.stderr),
                  "%s: exit %d, %r" % (what, done.returncode, done.stderr[-400:]))
            if foreign:
                check(not os.path.exists(os.path.join(folder, "ran")),
                      "%s: the program never ran" % what)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return tally.exit_code("private bus")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The product binary on a machine as a new user's can be: a stale session bus address, runtime
folders that cannot hold sockets, links and FIFOs planted where the app reads and writes, an
unreadable or corrupt settings file, no system bus, a stored window geometry far outside every
monitor, and a vault page that stores data under umask 022. The app must neither crash, hang,
write through a link nor leave the vault's data or its settings to other users, and must say in
one line (on stderr and in the journal) what went wrong.

Usage: robustness_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: a test vault on loopback, a private Xvfb, private
buses and a temporary HOME. Inside its private mount namespace a tmpfs over /run/systemd holds a
journal socket of the test's own, so that the app's journal entries can be read back.
"""

import json
import os
import socket
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import Sandbox, visible_windows, wait_for, xdotool  # noqa: E402
from tally import Tally  # noqa: E402

ID = "com.pelmoran.desktop"
# The vault page keeps a value in localStorage and in IndexedDB, as the vault app does.
STORING_PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Vault</h1>
<script>
localStorage.setItem("vault-value", "stored-secret");
var open = indexedDB.open("vault", 1);
open.onupgradeneeded = function (e) { e.target.result.createObjectStore("items"); };
open.onsuccess = function (e) {
  var tx = e.target.result.transaction("items", "readwrite");
  tx.objectStore("items").put("stored-secret", "key");
  tx.oncomplete = function () { fetch("/report?stored"); };
};
</script></body></html>"""

tally = Tally()
check = tally.check




class Journal:
    """A journal socket of our own where the app looks for journald."""

    def __init__(self):
        # /run/systemd is the sandbox's own tmpfs.
        os.makedirs("/run/systemd/journal")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/run/systemd/journal/socket")
        self.entries = []
        threading.Thread(target=self.receive, daemon=True).start()

    def receive(self):
        while True:
            data = self.sock.recv(65536)
            fields = dict(line.split(b"=", 1) for line in data.split(b"\n") if b"=" in line)
            self.entries.append({k.decode(): v.decode(errors="replace") for k, v in fields.items()})

    def messages(self):
        return [e.get("MESSAGE", "") for e in self.entries
                if e.get("SYSLOG_IDENTIFIER") == "Pelmoran" and e.get("PRIORITY") == "4"]


class Home:
    """A fresh HOME and system config folder for one run of the app."""

    count = 0

    def __init__(self):
        Home.count += 1
        self.root = os.path.join(os.environ["E2E_STATE"], "run%d" % Home.count)
        self.home = os.path.join(self.root, "home")
        self.system = os.path.join(self.root, "xdg")
        self.config = os.path.join(self.home, ".config", ID)
        self.data = os.path.join(self.home, ".local", "share", ID)
        os.makedirs(self.config)
        os.makedirs(self.system)
        self.victim = os.path.join(self.root, "victim")
        with open(self.victim, "w") as f:
            f.write("untouched")
        self.stderr_path = os.path.join(self.root, "stderr")

    def path(self, name):
        return os.path.join(self.config, name)

    def env(self, **extra):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_DIRS=self.system)
        env.update(extra)
        return env

    def start(self, binary, **extra):
        self.stderr = open(self.stderr_path, "w")
        return subprocess.Popen([binary], env=self.env(**extra), stderr=self.stderr,
                                stdin=subprocess.DEVNULL)

    def stop(self, app):
        """SIGTERM, as a session ends the app; True when it ended with 0 in time."""
        app.terminate()
        try:
            code = app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
            code = None
        self.stderr.close()
        return code == 0

    def lines(self):
        with open(self.stderr_path) as f:
            return [line for line in f.read().splitlines() if line.startswith("Pelmoran: ")]

    def autostart_entries(self):
        return [p for p in (os.path.join(self.system, "autostart", ID + ".desktop"),
                            os.path.join(self.home, ".config", "autostart", ID + ".desktop"))
                if os.path.lexists(p)]

    def victim_untouched(self):
        with open(self.victim) as f:
            return f.read() == "untouched"


def vault_address():
    return "https://127.0.0.1:" + os.environ["E2E_PORT"]


def stale_session_bus(binary):
    """A session bus address whose folder is gone, and runtime folders that cannot hold the
    sockets bound under them, with a vault address stored."""
    home = Home()
    with open(home.path("settings.json"), "w") as f:
        json.dump({"vault_address": vault_address(), "autostart_set": True}, f)

    def start_fails(what, expected, **env):
        done = subprocess.run([binary], env=home.env(**env), capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        lines = done.stderr.splitlines()
        check(done.returncode == 101 and len(lines) == 1 and
              lines[0].startswith("Pelmoran: start-up: error while building Pelmoran: " +
                                  expected),
              "%s ends start-up with 101 and one line (exit %d): %r" %
              (what, done.returncode, done.stderr))

    stale = "unix:path=" + os.path.join(home.root, "user", "gone", "bus")
    start_fails("a stale session bus address", "no session bus: ",
                DBUS_SESSION_BUS_ADDRESS=stale)
    start_fails("a relative XDG_RUNTIME_DIR", "XDG_RUNTIME_DIR (run) is not an absolute path",
                XDG_RUNTIME_DIR="run")
    start_fails("an XDG_RUNTIME_DIR that names a file",
                "XDG_RUNTIME_DIR (%s) is not a folder" % home.victim, XDG_RUNTIME_DIR=home.victim)
    # WebKit's proxy sockets ("webkitgtk/a11y-proxy-XXXXXX") leave 79 bytes of sun_path's 107.
    long_runtime = os.path.join(home.root, "r" * (90 - len(home.root) - 1))
    os.makedirs(long_runtime, mode=0o700)
    start_fails("an XDG_RUNTIME_DIR 90 bytes long",
                "XDG_RUNTIME_DIR (%s) is too long: the sockets bound under it need 118 bytes of "
                "the 107 that a socket path may have" % long_runtime,
                XDG_RUNTIME_DIR=long_runtime)
    check(home.victim_untouched(), "the file named as the runtime folder is untouched")


def fifos_links_and_no_system_bus(binary, journal):
    """FIFOs at every file the app reads, a link at the window state's temporary file, and no
    system bus."""
    home = Home()
    for path in (home.path("settings.json"), home.path(".window-state.json")):
        os.mkfifo(path)
    os.makedirs(home.data)
    for name in ("quick-unlock-restart.bin", "phone-nearby-ext.bin", "quick-unlock.bin"):
        os.mkfifo(os.path.join(home.data, name))
    os.symlink(home.victim, home.path(".window-state.json.tmp"))
    journal.entries.clear()

    app = home.start(binary, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" +
                     os.path.join(home.root, "no-system-bus"))
    shown = wait_for(visible_windows, 60)
    check(shown and app.poll() is None, "with FIFOs in place the app starts and shows a window")
    # The session watch's first attempt says there is no bus; on a loaded machine it comes late.
    wait_for(lambda: any(line.startswith("Pelmoran: session watch: ") for line in home.lines()), 60)
    check(home.stop(app), "with FIFOs in place the app ends with 0 on SIGTERM")

    settings = home.path("settings.json")
    state = home.path(".window-state.json")
    expected = [
        "Pelmoran: settings: cannot read %s: not a regular file; the defaults are used and "
        "nothing is saved over it" % settings,
        "Pelmoran: window state: cannot read %s: not a regular file" % state,
        "Pelmoran: window state: cannot save %s through %s.tmp: a symbolic link is in its place"
        % (state, state),
    ]
    lines = home.lines()
    for line in expected:
        check(lines.count(line) == 1, "one line: %s%s" % (line, "" if line in lines else
                                                       " (got %r)" % lines))
    watch = [line for line in lines if line.startswith("Pelmoran: session watch: no system bus: ")]
    check(len(watch) == 1 and watch[0].endswith(
          "; session locks and suspends cannot lock the vault until it is back"),
          "one line says that the session watch has no system bus: %r" % watch)
    check(home.autostart_entries() == [],
          "an unreadable settings file is no first run: no autostart entry is written")
    check(stat.S_ISFIFO(os.lstat(settings).st_mode), "the settings FIFO is left as it was")
    check(home.victim_untouched() and not os.path.lexists(state + ".tmp") and
          stat.S_ISFIFO(os.lstat(state).st_mode),
          "the window state is not written through the link nor over the FIFO, and the link "
          "that blocked its save is gone")
    journal_lines = ["Pelmoran: " + m for m in journal.messages()]
    check(all(line in journal_lines for line in expected) and
          any(m.startswith("Pelmoran: session watch: ") for m in journal_lines),
          "the same lines reach the journal as warnings of \"Pelmoran\" (%d entries)" %
          len(journal_lines))


def corrupt_settings_and_link(binary):
    """A corrupt settings file, and a link at the settings' former temporary name."""
    home = Home()
    settings = home.path("settings.json")
    with open(settings, "w") as f:
        f.write("{")
    os.symlink(home.victim, settings + ".tmp")
    app = home.start(binary)
    check(wait_for(visible_windows, 60) and app.poll() is None,
          "with a corrupt settings file the app shows the setup window")
    check(home.stop(app), "the app ends with 0")
    lines = [line for line in home.lines() if line.startswith("Pelmoran: settings: ")]
    line = ("Pelmoran: settings: %s was not valid; moved to %s.bad and the defaults are used" %
            (settings, settings))
    check(lines == [line], "one line: %s (got %r)" % (line, lines))
    try:
        with open(settings) as f:
            saved = json.load(f).get("autostart_set")
    except (OSError, ValueError):
        saved = None
    # Each save has a temporary of its own: the link is not in its way.
    check(home.victim_untouched() and not os.path.islink(settings) and saved is True,
          "the save wrote nothing through the link, did not make the settings file a link and "
          "still saved")


def data_folder_too_long(binary):
    """A data folder whose name is too long to create: every line names the folder."""
    home = Home()
    with open(home.path("settings.json"), "w") as f:
        json.dump({"vault_address": vault_address(), "autostart_set": True}, f)
    data = os.path.join(home.root, "d" * 300, ID)
    app = home.start(binary, XDG_DATA_HOME=os.path.dirname(data))
    check(wait_for(visible_windows, 60) and app.poll() is None,
          "with a data folder too long to create the app shows its window")
    line = ("Pelmoran: endpoint block: cannot compile the endpoint's block into "
            "%s/webview-filters: " % data)
    check(wait_for(lambda: any(l.startswith(line) for l in home.lines()), 30),
          "the endpoint's block that cannot compile names its folder: %r" % home.lines())
    check(home.stop(app), "the app ends with 0")
    lines = home.lines()
    check(lines and all(data in l for l in lines), "every line names the folder: %r" % lines)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def window_geometry(window):
    out = xdotool("getwindowgeometry", "--shell", window).stdout
    return dict(line.split("=", 1) for line in out.split() if "=" in line)


def private_data_and_oversized_window(binary):
    """The vault page stores data under umask 022 while the data folders start out 0755; the
    stored window state is far larger than any monitor."""
    home = Home()
    with open(home.path("settings.json"), "w") as f:
        json.dump({"vault_address": vault_address(), "autostart_set": True}, f)
    with open(home.path(".window-state.json"), "w") as f:
        json.dump({"vault": {"width": 1000000, "height": 1000000, "x": 1000000, "y": 1000000,
                             "maximized": False}}, f)
    os.makedirs(os.path.join(home.data, "webview"), mode=0o755)
    os.chmod(home.data, 0o755)
    os.chmod(home.config, 0o755)
    log = os.path.join(os.environ["E2E_STATE"], "requests.log")
    stored_before = e2e_test.read_lines(log).count("/report?stored")

    previous = os.umask(0o022)
    try:
        app = home.start(binary)
    finally:
        os.umask(previous)
    windows = wait_for(visible_windows, 60)
    check(windows and app.poll() is None, "the vault window opens")
    check(wait_for(lambda: e2e_test.read_lines(log).count("/report?stored") > stored_before, 30),
          "the vault page stored its values")
    if windows:
        g = window_geometry(windows[0])
        check(g.get("WIDTH") == "1200" and g.get("HEIGHT") == "800" and
              int(g.get("X", -1)) >= 0 and int(g.get("Y", -1)) >= 0 and
              int(g["X"]) + 1200 <= 1280 and int(g["Y"]) + 800 <= 800,
              "a stored geometry outside every monitor gives the default size on screen: %r" % g)
    time.sleep(2)
    check(home.stop(app), "the app ends with 0")

    cache = os.path.join(home.home, ".cache", ID)
    for folder in (home.data, os.path.join(home.data, "webview"),
                   os.path.join(home.data, "webview-filters"), cache,
                   os.path.join(cache, "webview")):
        check(os.path.isdir(folder) and mode(folder) == 0o700,
              "%s is 0700 (%o)" % (folder, mode(folder) if os.path.exists(folder) else 0))
    check(not os.path.exists(os.path.join(home.data, "webview-cache")),
          "the web cache is kept under the cache folder, not with the data")
    cookies = [os.path.join(home.data, "webview", f)
               for f in os.listdir(os.path.join(home.data, "webview"))
               if f.startswith("cookies.sqlite")]
    check(cookies and all(mode(f) == 0o600 for f in cookies),
          "the cookie database and its journals are 0600: %r" %
          [(os.path.basename(f), "%o" % mode(f)) for f in cookies])
    stored = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(home.data, "webview"))
              for f in fs]
    check(stored, "WebKit kept the page's data in the private folder (%d files)" % len(stored))
    check(mode(home.config) == 0o700 and mode(home.path(".window-state.json")) == 0o600,
          "the settings folder is made 0700 (%o) and the window state written 0600 (%o)" %
          (mode(home.config), mode(home.path(".window-state.json"))))
    with open(home.path(".window-state.json")) as f:
        saved = json.load(f).get("vault", {})
    check(saved.get("width", 0) <= 1280 and saved.get("height", 0) <= 800,
          "the saved window state fits the screen again: %r" % saved)


def inner(binary):
    journal = Journal()
    stale_session_bus(binary)
    fifos_links_and_no_system_bus(binary, journal)
    corrupt_settings_and_link(binary)
    data_folder_too_long(binary)
    private_data_and_oversized_window(binary)
    return tally.exit_code("robustness")


def outer(binary):
    with Sandbox(e2e_test.page_vault(STORING_PAGE), tmpfs=("/run/systemd",)) as sandbox:
        return sandbox.run(os.path.abspath(__file__), binary)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

#!/usr/bin/python3
"""End-to-end test of the product binary as built: a first run from an empty settings file,
through the setup page, to the vault open in its window.

Usage: e2e_test.py BINARY ARTIFACTS_DIR

The test vault is a TLS server on loopback with a throwaway CA. The app trusts it the way it
trusts any server, through the system bundle: a private mount namespace binds a bundle that holds
the CA over the system one, for the app's processes only. Everything runs under a private Xvfb
and a private session bus that starts none of the machine's services (tests/e2e/private_bus.py);
HOME and the XDG folders live in a temporary folder.

A user who is not root makes that mount namespace in a user namespace of its own, and the app runs
as that user all the same; where the kernel allows no user namespace the test is skipped (exit
code 77) with the reason.
"""

import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from private_bus import session_command
from processors import processors

# Read once: a wait asks for the stretch many times a second.
PROCESSORS = processors()

PYTHON = "/usr/bin/python3"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# What CTest takes for a skip.
SKIPPED = 77
DANGER = "#b91c1c"
ACCENT = "#047857"  # the setup page's button, in the light scheme
LINK = "#fde68a"  # the test vault page's link to another origin
# A command's worker ends after it answered; the app must outlive that by a wide margin.
ALIVE_AFTER_ANSWER = 12

VAULT_PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head>
<body style="background:#dbeafe;margin:0"><a id="away" href="https://other.example/elsewhere"
style="display:block;width:400px;height:200px;background:#fde68a">Elsewhere</a>
<h1>Test vault</h1><script>
fetch("/report?handler=" + typeof (window.webkit && window.webkit.messageHandlers &&
  window.webkit.messageHandlers.pelmoran));
// Synchronous, so that the report is out before the host reloads the page.
window.addEventListener("pelmoran-desktop-lock", function () {
  var x = new XMLHttpRequest(); x.open("GET", "/report?lock", false); x.send();
});
</script></body></html>"""


class Vault(http.server.BaseHTTPRequestHandler):
    log = []

    def do_GET(self):
        Vault.log.append((self.path, self.headers.get("User-Agent", ""),
                          self.server.server_address[1]))
        state = os.environ.get("E2E_STATE_DIR")
        if state:
            with open(os.path.join(state, "requests.log"), "a") as f:
                f.write(self.path + "\n")
        if self.path == "/app/":
            body = VAULT_PAGE
        elif self.path.startswith("/report"):
            body = b"ok"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def page_vault(page):
    """A test vault whose app page is `page`; everything else as Vault serves it."""

    class PageVault(Vault):
        def do_GET(self):
            if self.path != "/app/":
                return super().do_GET()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

    return PageVault


def store_vault_address(port):
    """A settings file that opens the test vault at once, as after a finished first run."""
    config = os.path.join(os.environ["HOME"], ".config", "com.pelmoran.desktop")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"vault_address": "https://127.0.0.1:%s" % port, "autostart_set": True}, f)


def make_certs(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    new_key = ["-newkey", "rsa:2048", "-nodes"]
    run("req", "-x509", "-days", "1", "-subj", "/CN=Throwaway-e2e-CA", *new_key,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-subj", "/CN=127.0.0.1", *new_key, "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-days", "1", "-CAcreateserial", "-in", "server.csr", "-CA", "ca.pem",
        "-CAkey", "ca.key", "-extfile", "ext.cnf", "-out", "server.pem")
    # Signed by nobody the app trusts.
    run("req", "-x509", "-days", "1", "-subj", "/CN=127.0.0.1", *new_key, "-addext",
        "subjectAltName=IP:127.0.0.1", "-keyout", "untrusted.key", "-out", "untrusted.pem")


def start_vault(folder, handler, name="server"):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


SYSTEM_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=%s</listen><policy context="default">
<allow send_destination="*"/><allow send_type="*"/><allow receive_sender="*"/>
<allow receive_type="*"/><allow own="*"/></policy></busconfig>
"""


def start_logind(folder):
    """A private system bus with python3-dbusmock's logind and one session "c1" of ours."""
    socket_path = os.path.join(folder, "system_bus_socket")
    conf = os.path.join(folder, "system.conf")
    with open(conf, "w") as f:
        f.write(SYSTEM_BUS_CONF % socket_path)
    address = "unix:path=" + socket_path
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork"],
                           stderr=subprocess.DEVNULL)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    logind = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "logind"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(150):
        added = subprocess.run(
            ["gdbus", "call", "--address", address, "--dest", "org.freedesktop.login1",
             "--object-path", "/org/freedesktop/login1", "--method",
             "org.freedesktop.DBus.Mock.AddSession", "c1", "seat0", str(os.getuid()), "tester",
             "true"], capture_output=True)
        if added.returncode == 0:
            break
        time.sleep(0.1)
    return address, [logind, bus]


def start_xvfb():
    """A private Xvfb and its display. It never resets: a server resets when its last client
    leaves (an app that ended, an xdotool call), and on a loaded machine the next client may come
    while it does and find no display."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0",
                             "1280x800x24", "-nolisten", "tcp"], pass_fds=[write],
                            stderr=subprocess.DEVNULL)
    os.close(write)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        display += chunk
    os.close(read)
    return xvfb, ":" + display.decode().strip()


def mount_namespace():
    """How to make a mount namespace: (unshare's options, the command that runs the app as the
    user again inside it, why none can be made or None). Root makes one at once. A user maps
    itself to root in a user namespace of its own, which may mount there; the app then runs in a
    second user namespace inside it that maps that root back to the user, so that it runs as the
    user it is, with no capability, and the peers it meets (the session bus, logind's stand-in)
    see that user too."""
    if os.geteuid() == 0:
        return [], [], None
    mapping = ["--map-root-user"]
    as_user = ["unshare", "--map-user=%d" % os.geteuid(), "--map-group=%d" % os.getegid()]
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", *mapping, *as_user,
                            "true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return mapping, as_user, probe.stderr.strip() or "unshare failed"
    return mapping, as_user, None


def tmpfs_mount(folder):
    """The shell words that cover `folder` (or a (folder, size) pair) with a tmpfs."""
    if isinstance(folder, str):
        return "mount -t tmpfs tmpfs %s && " % folder
    folder, size = folder
    return "mkdir -p %s && mount -t tmpfs -o size=%s tmpfs %s && " % (folder, size, folder)


class Sandbox:
    """A test vault with its throwaway CA, a private Xvfb, and a temporary HOME; `run` starts a
    Python script inside a private mount namespace that trusts the CA and a private session bus.
    """

    def __init__(self, handler=None, tmpfs=()):
        self.handler = handler or Vault
        # Folders that the namespace covers with an empty tmpfs of its own, made while it may
        # still mount: a path, or a path and the tmpfs's size (a small disk that fills up),
        # whose folder is made first.
        self.tmpfs = tmpfs
        self.tmp = tempfile.mkdtemp(prefix="pelmoran-e2e-")
        self.xvfb = None
        self.logind = []
        self.server = None

    def __enter__(self):
        self.mapping, self.as_user, cannot = mount_namespace()
        if cannot:
            shutil.rmtree(self.tmp, ignore_errors=True)
            print("SKIPPED: no mount namespace for the app's own CA bundle here: " + cannot,
                  flush=True)
            sys.exit(SKIPPED)
        make_certs(self.tmp)
        Vault.log.clear()
        os.environ["E2E_STATE_DIR"] = self.tmp
        self.server = start_vault(self.tmp, self.handler)
        self.untrusted = start_vault(self.tmp, self.handler, "untrusted")
        self.bundle = os.path.join(self.tmp, "bundle.pem")
        with open(self.bundle, "wb") as out:
            for part in (SYSTEM_BUNDLE, os.path.join(self.tmp, "ca.pem")):
                with open(part, "rb") as f:
                    out.write(f.read())
        self.xvfb, display = start_xvfb()
        self.system_bus, self.logind = start_logind(self.tmp)
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "DBUS_", "WEBKIT_"))
                    and not k.lower().endswith("_proxy")}
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_DIRS=os.path.join(self.tmp, "xdg"), DISPLAY=display,
                        GDK_BACKEND="x11", NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0",
                        E2E_PORT=str(self.server.server_address[1]),
                        E2E_UNTRUSTED_PORT=str(self.untrusted.server_address[1]),
                        E2E_STATE=self.tmp, DBUS_SYSTEM_BUS_ADDRESS=self.system_bus,
                        XDG_SESSION_ID="c1")
        return self

    def run(self, script, *args, timeout=240):
        command = ("mount --bind \"$1\" " + SYSTEM_BUNDLE + " && shift && " +
                   "".join(tmpfs_mount(folder) for folder in self.tmpfs) +
                   "exec " + " ".join(self.as_user + [shlex.quote(word) for word in
                                                      session_command(self.tmp) + [PYTHON]]) +
                   " \"$@\"")
        return subprocess.run(["unshare", "-m", "--propagation", "private", *self.mapping,
                               "sh", "-c", command, "sh", self.bundle, script, "--inner", *args],
                              env=self.env, timeout=timeout * stretch(MOST_RUN_STRETCH)).returncode

    def __exit__(self, *exc):
        for server in (self.server, getattr(self, "untrusted", None)):
            if server:
                server.shutdown()
        for process in getattr(self, "logind", []) + ([self.xvfb] if self.xvfb else []):
            process.terminate()
            process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def outer(binary, artifacts):
    os.makedirs(artifacts, exist_ok=True)
    with Sandbox() as sandbox:
        result = sandbox.run(os.path.abspath(__file__), binary, artifacts)
        untrusted_port = sandbox.untrusted.server_address[1]
        requests = [(path, ua) for path, ua, port in Vault.log if port != untrusted_port]
        untrusted_requests = [path for path, _, port in Vault.log if port == untrusted_port]
    if result != 0:
        return result
    app_loads = [ua for path, ua in requests if path == "/app/"]
    check(any("PelmoranDesktop/2026.11.26+1" in ua for ua in app_loads),
          "the vault window loaded /app/ with the program's user agent: %r" % app_loads)
    reports = [path for path, _ in requests if path.startswith("/report?handler")]
    check(reports and all(r == "/report?handler=undefined" for r in reports),
          "the vault page has no command handler: %r" % reports)
    check(untrusted_requests == [],
          "no request reached the vault with an untrusted certificate: %r" % untrusted_requests)
    print("e2e: 1 passed, 0 failed")
    return 0


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        sys.exit(1)
    print("ok: " + what, flush=True)


def xdotool(*args, timeout=30):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


def visible_windows():
    out = xdotool("search", "--onlyvisible", "--name", "^Pelmoran$").stdout.split()
    return out


def replaced(setup):
    """True once one window shows, and it is not `setup` (one listing: windows come and go)."""
    shown = visible_windows()
    return len(shown) == 1 and shown[0] != setup


# Waits are bounded for an idle machine; a loaded one stretches them, up to this many times.
MOST_STRETCH = 4.0
# The whole of a test, which its CTest timeout (twice its idle one) still bounds.
MOST_RUN_STRETCH = 2.0


def stretch(most=MOST_STRETCH):
    """How many times slower than idle this machine runs now, as its run queue per processor says:
    1 on an idle machine, more on one that other builds and tests load."""
    try:
        load = os.getloadavg()[0]
    except OSError:
        return 1.0
    # The processors this test may run on (`taskset`, a CI runner's share, a CPU quota), not the
    # machine's.
    return min(most, max(1.0, load / PROCESSORS))


def wait_for(predicate, seconds, every=0.2):
    """Polls `predicate` every `every` seconds until it holds, for `seconds` on an idle machine and
    as many times longer as the machine is slower now; the predicate's last value."""
    deadline = time.monotonic() + seconds * stretch()
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(every)
    return predicate()


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)


def colour_pixels(path, colour):
    out = subprocess.run(["convert", path, "-fuzz", "12%", "-fill", "black", "+opaque", colour,
                          "-fill", "white", "-opaque", colour, "-format", "%[fx:mean*w*h]",
                          "info:"], capture_output=True, text=True, check=True).stdout
    return float(out)


def shows_text(path):
    """More than a few colours in a screenshot: text, not an empty window on the black root."""
    out = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True,
                         text=True, check=True).stdout
    return int(out) > 10


def danger_pixels(path):
    return colour_pixels(path, DANGER)


def painted(path, colour=ACCENT, seconds=30):
    """Screenshots until `colour` shows (the setup page's accent by default): the page has been
    painted."""
    def shown():
        screenshot(path)
        return colour_pixels(path, colour) > 500
    return wait_for(shown, seconds)


def settings_file():
    return os.path.join(os.environ["HOME"], ".config", "com.pelmoran.desktop", "settings.json")


def stored_address():
    try:
        with open(settings_file()) as f:
            return json.load(f).get("vault_address")
    except (OSError, ValueError):
        return None


def type_into(window, text):
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
    xdotool("type", "--delay", "15", text)
    xdotool("key", "Return")


def click_tray_item(pid, label):
    """Clicks a tray menu item the way a panel does: through the menu the indicator exports."""
    def gdbus(*args):
        return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True,
                              text=True).stdout

    names = re.findall(r"'(:[0-9.]+)'", gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                                               "/org/freedesktop/DBus", "--method",
                                               "org.freedesktop.DBus.ListNames"))
    menu = "/org/ayatana/NotificationItem/com_pelmoran_desktop/Menu"
    for name in names:
        owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if "uint32 %d," % pid not in owner:
            continue
        layout = gdbus("--dest", name, "--object-path", menu, "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        item = re.search(r"\((\d+), \{[^}]*'label': <'%s'>" % re.escape(label), layout)
        if item:
            gdbus("--dest", name, "--object-path", menu, "--method",
                  "com.canonical.dbusmenu.Event", "--", item.group(1), "clicked", "<0>", "0")
            return True
    return False


def process_states():
    """{pid: (parent pid, name, state)} of every process, ended but unreaped ones included; the
    state is the kernel's letter, "Z" or "X" for one that has ended."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold spaces and parentheses: the fields follow the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), stat[stat.find("(") + 1:stat.rfind(")")], fields[0])
    return table


def processes():
    """{pid: (parent pid, name)} of every process, ended but unreaped ones included."""
    return {pid: (parent, name) for pid, (parent, name, _) in process_states().items()}


def children_of(parent):
    """[(pid, name)] of the processes whose parent is `parent`, ended but unreaped ones included."""
    return [(pid, name) for pid, (ppid, name) in processes().items() if ppid == parent]


def stop(app):
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()


def install_fake_opener():
    """The desktop's default handler for web links, as the app's opener finds it: it records."""
    home = os.environ["HOME"]
    log = os.path.join(os.environ["E2E_STATE"], "opened.log")
    script = os.path.join(os.environ["E2E_STATE"], "opener.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % log)
    os.chmod(script, 0o755)
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake opener\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n" % script)
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=fake-opener.desktop\n"
                "x-scheme-handler/http=fake-opener.desktop\n")
    return log


def read_bytes(path):
    """The file's bytes, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return []


def inner(binary, artifacts):
    port = os.environ["E2E_PORT"]
    opened = install_fake_opener()
    app = subprocess.Popen([binary])
    try:
        windows = wait_for(visible_windows, 30)
        check(len(windows) == 1, "the first run shows the setup window")
        setup = windows[0]
        check(painted(os.path.join(artifacts, "setup-window.png")), "the setup page is painted")
        check(danger_pixels(os.path.join(artifacts, "setup-window.png")) == 0,
              "the setup page starts without an error")

        type_into(setup, "http://127.0.0.1:" + port)
        shot = os.path.join(artifacts, "setup-window-refused.png")

        def refused():
            screenshot(shot)
            return danger_pixels(shot) > 50
        check(wait_for(refused, 15), "a wrong address shows the sentence in the error colour")
        check(stored_address() is None, "a refused address is not stored")

        type_into(setup, "127.0.0.1:" + port)
        address = wait_for(stored_address, 30)
        check(address == "https://127.0.0.1:" + port, "settings.json holds the origin: %r" % address)
        check(wait_for(lambda: replaced(setup), 30) and app.poll() is None,
              "the vault window replaces the setup window")
        answered = time.monotonic()  # the setup window closes as the command answers
        # A click before the page is laid out hits nothing; on a loaded machine that takes far
        # longer than any fixed pause, so wait until the link shows.
        check(painted(os.path.join(artifacts, "vault-window.png"), LINK, 90),
              "the vault page is painted with its link")

        # A link to another origin does not load in the window; the system opener gets it.
        vault = visible_windows()[0]
        xdotool("windowfocus", "--sync", vault)
        xdotool("mousemove", "--window", vault, "100", "100", "click", "1")
        check(wait_for(lambda: read_lines(opened) == ["https://other.example/elsewhere"], 30),
              "a link to another origin goes to the system opener: %r" % read_lines(opened))

        # A session lock reaches the page as its lock event; a page that does not cancel it is
        # reloaded at /app/.
        log = os.path.join(os.environ["E2E_STATE"], "requests.log")
        loads_before = read_lines(log).count("/app/")
        subprocess.run(["gdbus", "call", "--address", os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
                        "--dest", "org.freedesktop.login1", "--object-path",
                        "/org/freedesktop/login1/session/c1", "--method",
                        "org.freedesktop.login1.Session.Lock"], capture_output=True, check=True)
        check(wait_for(lambda: "/report?lock" in read_lines(log), 15),
              "a session lock dispatches the lock event in the vault page: %r" % read_lines(log))
        check(wait_for(lambda: read_lines(log).count("/app/") > loads_before, 15),
              "a page that does not cancel the lock is reloaded at /app/")

        # "Lock now" from the tray menu, clicked through the menu that the indicator exports.
        locks_before = read_lines(log).count("/report?lock")
        loads_before = read_lines(log).count("/app/")
        check(click_tray_item(app.pid, "Lock now"), "the tray menu offers \"Lock now\"")
        check(wait_for(lambda: read_lines(log).count("/report?lock") > locks_before, 15) and
              wait_for(lambda: read_lines(log).count("/app/") > loads_before, 15),
              "\"Lock now\" dispatches the lock event and reloads a page that does not cancel it")

        time.sleep(max(0.0, answered + ALIVE_AFTER_ANSWER - time.monotonic()))
        check(app.poll() is None, "the app still runs %d s after the command answered" %
              ALIVE_AFTER_ANSWER)

        started = time.monotonic()
        second = subprocess.run([binary, "--hidden"], timeout=30)
        check(second.returncode == 0 and app.poll() is None,
              "a second launch exits 0 (%.2f s) and leaves the first running" %
              (time.monotonic() - started))
    finally:
        stop(app)

    # A start with "--hidden" and a stored address builds the vault window without showing it.
    with open(settings_file()) as f:
        stored = json.load(f)
    check(stored["autostart_set"] is True, "the first run made its autostart decision")

    # A vault whose certificate does not verify never shows a page: no request gets through.
    untrusted_port = os.environ["E2E_UNTRUSTED_PORT"]
    with open(settings_file(), "w") as f:
        json.dump({"vault_address": "https://127.0.0.1:" + untrusted_port,
                   "autostart_set": True}, f)
    untrusted = subprocess.Popen([binary])
    try:
        time.sleep(5)
        check(untrusted.poll() is None, "the app runs with an untrusted vault stored")
    finally:
        stop(untrusted)
    with open(settings_file(), "w") as f:
        json.dump(stored, f)
    hidden = subprocess.Popen([binary, "--hidden"])
    try:
        time.sleep(6)
        check(hidden.poll() is None and visible_windows() == [],
              "--hidden starts without a visible window")
        again = subprocess.run([binary], timeout=30)
        check(again.returncode == 0 and wait_for(lambda: len(visible_windows()) == 1, 15),
              "a second launch shows the hidden vault window")
        check(hidden.poll() is None, "the first instance still runs")
    finally:
        stop(hidden)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    sys.exit(outer(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

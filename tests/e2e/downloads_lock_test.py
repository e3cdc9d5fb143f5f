#!/usr/bin/python3
"""A download waiting in its save dialog does not outlive a lock of the vault page: after a
session lock, "Lock now" and a close of the window, the dialog is gone and nothing is written.
Exports that the page builds (a blob: and a data: URL behind an anchor with a download attribute)
save the page's bytes through the same dialog, and a lock in that dialog leaves nothing.
WebKit's network process killed under a download that waits in its dialog or writes its file:
the app drops the download in one line, and a lock after it reaches the page, the app lives,
and Downloads holds nothing of it. A 1 GiB export that a fast vault sends whole, locked as WebKit
hands it over: the lock reaches the page as any other, and the file is complete at its name.
Each download that ends without its file (the network process ended, a disk that fills up under
an export chosen to replace a file there) is said in the window; the file there keeps its bytes.
An export whose vault sends part of it and then holds the connection is ended at the app's bound
for a download that gets no data, and said; the file there keeps its bytes, and the same export
asked for again saves to that name.

Usage: downloads_lock_test.py BINARY

Runs in the end-to-end setting of e2e_test.py: the product binary, a TLS test vault on loopback,
a private Xvfb, private buses with logind's stand-in, and a temporary HOME. The vault page asks
the test vault every 300 ms whether to start a download, so that the test starts one when it is
ready for it, also after a lock has reloaded the page.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import (Sandbox, check, click_tray_item, read_bytes, visible_windows,  # noqa: E402
                      wait_for, xdotool)

PAGE = b"""<!doctype html><html><head><title>Pelmoran</title></head><body><h1>Vault</h1>
<script>
window.addEventListener("pelmoran-desktop-lock", function (e) {
  e.preventDefault();
  fetch("/locked");
});
// An export the page builds itself, saved through an anchor with a download attribute.
function save(kind, name) {
  var bytes = '{"items":["page-made"]}';
  var a = document.createElement("a");
  a.href = kind === "blob:" ? URL.createObjectURL(new Blob([bytes]))
                            : "data:application/json," + encodeURIComponent(bytes);
  a.download = name;
  a.click();
}
setInterval(function () {
  fetch("/next").then(function (r) { return r.text(); }).then(function (path) {
    if (path.indexOf("/app/") === 0) location.href = path;
    else if (path) save(path.slice(0, 5), path.slice(5));
  });
}, 300);
</script></body></html>"""


LARGE = 1 << 30
# A disk that fills up under an export larger than it, chosen to replace a file on it.
SMALL_DISK = "4m"
FULL_EXPORT = 8 << 20
NOT_SAVED = "The download was not saved"
# The app's bound for a running download that gets no data, which it checks every quarter of it.
STALL_BOUND = 60
# An export that stalls after its first part, the first time its name is asked for.
STALL_PART = 1 << 20
STALL_WHOLE = 4 << 20
# The longest that the vault holds a stalled export's connection.
STALL_HELD = 300


class DownloadVault(e2e_test.Vault):
    stalled = set()  # the exports whose first request stalled

    def do_GET(self):
        if self.path == "/app/":
            return self.reply(PAGE, "text/html; charset=utf-8")
        if self.path == "/next":
            with open(os.path.join(os.environ["E2E_STATE_DIR"], "polls"), "a") as f:
                f.write("next\n")
            arm = os.path.join(os.environ["E2E_STATE_DIR"], "arm")
            try:
                with open(arm) as f:
                    name = f.read()
                os.remove(arm)
            except OSError:
                name = ""
            if not name.startswith(("blob:", "data:")) and name:
                name = "/app/export/" + name
            return self.reply(name.encode(), "text/plain")
        if self.path == "/locked":
            with open(os.path.join(os.environ["E2E_STATE_DIR"], "locks"), "a") as f:
                f.write("locked\n")
            return self.reply(b"", "text/plain")
        if self.path.startswith("/app/export/large/"):
            return self.large(self.path[len("/app/export/large/"):])
        if self.path.startswith("/app/export/full/"):
            name = self.path[len("/app/export/full/"):]
            return self.reply(b"e" * FULL_EXPORT, "application/octet-stream",
                              'attachment; filename="%s"' % name)
        if self.path.startswith("/app/export/slow/"):
            return self.slow(self.path[len("/app/export/slow/"):])
        if self.path.startswith("/app/export/stall/"):
            return self.stall(self.path[len("/app/export/stall/"):])
        if self.path.startswith("/app/export/"):
            name = self.path[len("/app/export/"):]
            return self.reply(b'{"items":["exported"]}', "application/octet-stream",
                              'attachment; filename="%s"' % name)
        return super().do_GET()

    def slow(self, name):
        """A large attachment of which only the first part comes, for a minute at most."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
        self.send_header("Content-Length", str(8 << 20))
        self.end_headers()
        try:
            self.wfile.write(b"x" * (1 << 20))
            self.wfile.flush()
            time.sleep(60)
        except OSError:
            pass

    def stall(self, name):
        """The first time: the first part of the export, then nothing more on a connection held
        until the app lets it go (noted in the file "stall-closed"). Every later time: all of it."""
        first = name not in DownloadVault.stalled
        DownloadVault.stalled.add(name)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
        self.send_header("Content-Length", str(STALL_WHOLE))
        self.end_headers()
        try:
            if not first:
                self.wfile.write(b"s" * STALL_WHOLE)
                return
            self.wfile.write(b"s" * STALL_PART)
            self.wfile.flush()
            # The app sends nothing more on it: it becomes readable when the app closes it.
            deadline = time.monotonic() + STALL_HELD
            while time.monotonic() < deadline:
                if select.select([self.connection], [], [], 1)[0] and not self.connection.recv(1):
                    break
        except OSError:
            pass
        with open(os.path.join(os.environ["E2E_STATE_DIR"], "stall-closed"), "a") as f:
            f.write("%s\n" % name)
        self.close_connection = True

    def large(self, name):
        """LARGE bytes as fast as the connection takes them."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
        self.send_header("Content-Length", str(LARGE))
        self.end_headers()
        block = b"x" * (1 << 20)
        try:
            for _ in range(LARGE // len(block)):
                self.wfile.write(block)
        except OSError:
            pass

    def reply(self, body, content_type, disposition=None):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        if disposition:
            self.send_header("Content-Disposition", disposition)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def save_dialogs():
    return xdotool("search", "--onlyvisible", "--name", "^Save as$").stdout.split()


def notices():
    """The window's notices of downloads that were not saved."""
    return xdotool("search", "--onlyvisible", "--name", "^%s$" % NOT_SAVED).stdout.split()


def dismiss(notice):
    xdotool("windowfocus", "--sync", notice)
    xdotool("key", "Escape")


def close_window(window):
    """Asks the window to close as a window manager does: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]

    display = x11.XOpenDisplay(None)
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = int(window)
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def session_lock(app, window):
    subprocess.run(["gdbus", "call", "--address", os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
                    "--dest", "org.freedesktop.login1", "--object-path",
                    "/org/freedesktop/login1/session/c1", "--method",
                    "org.freedesktop.login1.Session.Lock"], capture_output=True, check=True)


def lock_now(app, window):
    check(click_tray_item(app.pid, "Lock now"), "the tray menu offers \"Lock now\"")


def close(app, window):
    close_window(window)


def locks():
    return len(e2e_test.read_lines(os.path.join(os.environ["E2E_STATE"], "locks")))


def polls():
    """How often the page has asked the vault whether to start a download."""
    return len(e2e_test.read_lines(os.path.join(os.environ["E2E_STATE"], "polls")))


def kill_network_process(app):
    pids = [pid for pid, (parent, name) in e2e_test.processes().items()
            if name.startswith("WebKitNetworkP") and descends(pid, app.pid)]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return bool(pids)


def descends(pid, root):
    table = e2e_test.processes()
    while pid in table and pid > 1:
        pid = table[pid][0]
        if pid == root:
            return True
    return False


def written(folder, name):
    try:
        return os.path.getsize(os.path.join(folder, name)) > 0
    except OSError:
        return False


def lock_as_a_large_export_finishes(app, vault, downloads, arm):
    """WebKit renames its temporary to our hidden name when the last byte is written; the app
    then flushes the file and gives it its name, which for 1 GiB takes a second or more on a
    disk. A lock sent the moment WebKit hands the file over reaches the page as any other."""
    export = "large.bin"
    with open(arm, "w") as f:
        f.write("large/" + export)
    dialogs = wait_for(save_dialogs, 60)
    check(dialogs, "the large export asks where to save it")
    xdotool("windowfocus", "--sync", dialogs[0])
    xdotool("key", "Return")

    def handed_over():
        names = os.listdir(downloads)
        if export in names:
            return "named"
        # WebKit makes our hidden name empty at the start and renames its temporary over it with
        # the last byte.
        try:
            if (len(names) == 1 and not names[0].endswith(".wkdownload") and
                    os.path.getsize(os.path.join(downloads, names[0])) == LARGE):
                return "flushing"
        except OSError:  # named meanwhile
            return "named"
        return None

    deadline = time.monotonic() + 300
    state = handed_over()
    while not state and time.monotonic() < deadline:
        time.sleep(0.005)
        state = handed_over()
    check(state, "WebKit hands over the finished large export: %r" % os.listdir(downloads))
    before = locks()
    sent = time.monotonic()
    session_lock(app, vault)
    check(wait_for(lambda: locks() > before, 15), "a lock as the large export finishes reaches "
          "the page")
    print("a lock sent as a 1 GiB export was %s reached the page after %.2f s"
          % ("flushed" if state == "flushing" else "already named", time.monotonic() - sent))
    saved = os.path.join(downloads, export)
    check(wait_for(lambda: os.listdir(downloads) == [export], 120) and
          os.path.getsize(saved) == LARGE,
          "the large export is complete at its name: %r" % os.listdir(downloads))
    os.remove(saved)


def save_over(target, what):
    """Chooses the file `target`, to be replaced, in the save dialog that `what` opens."""
    dialogs = wait_for(save_dialogs, 60)
    check(dialogs, "%s asks where to save it" % what)
    xdotool("windowfocus", "--sync", dialogs[0])
    xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
    xdotool("type", "--delay", "15", target)
    xdotool("key", "Return")
    # The dialog asks whether to replace the file there, which Return answers with its default,
    # Replace.
    for _ in range(5):
        if wait_for(lambda: not save_dialogs() or notices(), 3):
            break
        xdotool("key", "Return")
    check(not save_dialogs(), "the dialog took %s for %s" % (target, what))


def download_lines(stderr_path, start):
    with open(stderr_path) as f:
        return [line for line in f.read().splitlines()
                if line.startswith("Pelmoran: download failed: " + start)]


def a_stalled_download_is_ended_and_its_name_freed(arm, stderr_path, downloads):
    """The vault sends part of an export chosen to replace a file, then holds the connection:
    at the bound the download is ended and said, the file keeps its bytes, and the same export
    asked again is not refused as saving to a name taken, but saved there."""
    target = os.path.join(downloads, "stalled.bin")
    users = b"u" * 4096
    with open(target, "wb") as f:
        f.write(users)
    with open(arm, "w") as f:
        f.write("stall/stalled.bin")
    save_over(target, "the export that stalls")
    check(wait_for(lambda: any(written(downloads, f) for f in os.listdir(downloads)
                               if f.endswith(".wkdownload")), 30),
          "the export that stalls writes its first part")
    stalled = time.monotonic()
    said = lambda: download_lines(stderr_path, target)  # noqa: E731
    check(wait_for(said, STALL_BOUND * 5 / 4 + 20), "the stalled export is ended at the bound")
    print("measured: a download that got no more data was ended and said %.0f s after its "
          "first part was written" % (time.monotonic() - stalled), flush=True)
    check(said() == ["Pelmoran: download failed: %s: no data came for %d seconds, so the "
                     "download was stopped" % (target, STALL_BOUND)],
          "one line says so: %r" % said())
    shown = wait_for(notices, 15)
    check(shown, "the stalled export is said in the window")
    check(wait_for(lambda: "stalled.bin" in e2e_test.read_lines(
        os.path.join(os.environ["E2E_STATE"], "stall-closed")), 30),
          "the app let go of the stalled connection")
    check(read_bytes(target) == users, "the file there keeps its bytes")
    check(wait_for(lambda: os.listdir(downloads) == ["stalled.bin"], 15),
          "nothing of the stalled export is left: %r" % os.listdir(downloads))
    for notice in shown or []:
        dismiss(notice)
    check(wait_for(lambda: not notices(), 15), "the notice closes")

    with open(arm, "w") as f:
        f.write("stall/stalled.bin")
    save_over(target, "the same export asked again")
    check(wait_for(lambda: read_bytes(target) == b"s" * STALL_WHOLE, 60),
          "the same export asked again is saved at the name")
    check(download_lines(stderr_path, "cannot save " + target) == [] and
          download_lines(stderr_path, target) == said() and not notices(),
          "and is neither refused nor said as failed: %r" % download_lines(stderr_path, ""))
    os.remove(target)


def a_full_disk_keeps_the_file_and_says_so(arm, stderr_path):
    """An export larger than the small disk it is saved to, chosen to replace a file there: the
    write fails, the notice says so in the words of the line, and the file keeps its bytes."""
    small = os.path.join(os.environ["HOME"], "small")
    target = os.path.join(small, "export.bin")
    with open(target, "wb") as f:
        f.write(b"u" * (1 << 20))
    with open(arm, "w") as f:
        f.write("full/export.bin")
    save_over(target, "the export for the small disk")
    shown = wait_for(notices, 60)
    check(shown, "the failed write is said in the window")
    said = download_lines(stderr_path, target)
    check(len(said) == 1 and "No space left on device" in said[0],
          "one line says why: %r" % said)
    check(read_bytes(target) == b"u" * (1 << 20), "the file there keeps its bytes")
    check(wait_for(lambda: os.listdir(small) == ["export.bin"], 15),
          "nothing else is left on the small disk: %r" % os.listdir(small))
    for notice in shown or []:
        dismiss(notice)


def inner(binary):
    e2e_test.store_vault_address(os.environ["E2E_PORT"])
    downloads = os.path.join(os.environ["HOME"], "Downloads")
    os.makedirs(downloads, exist_ok=True)
    config = os.path.join(os.environ["HOME"], ".config")
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="%s"\n' % downloads)
    arm = os.path.join(os.environ["E2E_STATE"], "arm")

    stderr_path = os.path.join(os.environ["E2E_STATE"], "app.stderr")
    app = subprocess.Popen([binary], stderr=open(stderr_path, "w"))
    try:
        windows = wait_for(visible_windows, 60)
        check(len(windows) == 1 and app.poll() is None, "the vault window shows")
        vault = windows[0]
        for n, (name, lock) in enumerate((("a session lock", session_lock),
                                          ("\"Lock now\"", lock_now),
                                          ("a close of the window", close))):
            export = "after-lock-%d.json" % n
            with open(arm, "w") as f:
                f.write(export)
            dialogs = wait_for(save_dialogs, 60)
            check(dialogs, "the vault page's download waits in its save dialog (%s)" % name)
            lock(app, vault)
            check(wait_for(lambda: not save_dialogs(), 15),
                  "after %s the save dialog is gone" % name)
            # Return where the dialog was: whatever has the focus now, nothing saves.
            xdotool("key", "Return")
            time.sleep(2)
            check(os.listdir(downloads) == [],
                  "after %s nothing is written: %r" % (name, os.listdir(downloads)))
        check(app.poll() is None, "the app still runs")

        for kind in ("blob:", "data:"):
            export = "page-made-%s.json" % kind[:-1]
            with open(arm, "w") as f:
                f.write(kind + export)
            dialogs = wait_for(save_dialogs, 60)
            check(dialogs, "the page's %s export asks where to save it" % kind)
            # An export the page made starts no load of the window: the page stays and runs.
            asked = polls()
            check(wait_for(lambda: polls() > asked + 2, 10),
                  "the vault page runs on beside its %s export" % kind)
            with open(stderr_path, errors="replace") as f:
                said = [line for line in f.read().splitlines() if "vault page did not load" in line]
            check(not said, "nothing is said of the vault page: %r" % said)
            xdotool("windowfocus", "--sync", dialogs[0])
            xdotool("key", "Return")
            saved = os.path.join(downloads, export)
            check(wait_for(lambda: os.listdir(downloads) == [export] and
                           read_bytes(saved) == b'{"items":["page-made"]}', 15),
                  "the page's %s export saves the page's bytes: %r" % (kind, os.listdir(downloads)))
            os.remove(saved)
            with open(arm, "w") as f:
                f.write(kind + export)
            check(wait_for(save_dialogs, 60), "the page's %s export asks again" % kind)
            before = locks()
            session_lock(app, vault)
            check(wait_for(lambda: not save_dialogs(), 15),
                  "after a session lock the %s export's dialog is gone" % kind)
            check(wait_for(lambda: locks() > before, 15), "the lock reaches the page")
            time.sleep(1)
            check(os.listdir(downloads) == [],
                  "the %s export locked in its dialog leaves nothing: %r"
                  % (kind, os.listdir(downloads)))

        for name, writing in (("waits in its save dialog", False), ("writes its file", True)):
            export = "network-%d.json" % writing
            with open(arm, "w") as f:
                f.write("slow/" + export)
            dialogs = wait_for(save_dialogs, 60)
            check(dialogs, "the download that %s asks where to save it" % name)
            if writing:
                xdotool("windowfocus", "--sync", dialogs[0])
                xdotool("key", "Return")
                check(wait_for(lambda: any(written(downloads, f) for f in os.listdir(downloads)
                                           if f.endswith(".wkdownload")), 30),
                      "the download writes its file")
            check(kill_network_process(app), "the network process is killed")
            check(wait_for(lambda: not save_dialogs() and not os.listdir(downloads), 15),
                  "once the network process that carried the download that %s ended, its "
                  "dialog and files are gone: %r" % (name, os.listdir(downloads)))
            # The page's next request needs a new network process, which a loaded machine starts
            # in its own time: the lock goes once the page's polling reaches the vault again.
            asked = polls()
            check(wait_for(lambda: polls() > asked, 90),
                  "the page reaches the vault again after the network process ended")
            before = locks()
            session_lock(app, vault)
            check(wait_for(lambda: locks() > before, 15),
                  "a lock after the network process ended reaches the page")
            time.sleep(1)
            check(app.poll() is None, "the app lives after that lock")
            check(os.listdir(downloads) == [], "Downloads holds nothing of the download that %s"
                  % name)
        # Each dropped download is said in the window too.
        shown = notices()
        check(len(shown) == 2, "a notice for each dropped download: %r" % shown)
        for notice in shown:
            dismiss(notice)
        check(wait_for(lambda: not notices(), 15), "the notices close")
        lock_as_a_large_export_finishes(app, vault, downloads, arm)
        with open(stderr_path) as f:
            said = [line for line in f.read().splitlines()
                    if line.startswith("Pelmoran: download failed")]
        check(said == ["Pelmoran: download failed: network-0.json: the network process ended",
                       "Pelmoran: download failed: %s: the network process ended"
                       % os.path.join(downloads, "network-1.json")],
              "one line for each dropped download, naming its file: %r" % said)
        a_full_disk_keeps_the_file_and_says_so(arm, stderr_path)
        a_stalled_download_is_ended_and_its_name_freed(arm, stderr_path, downloads)
    finally:
        e2e_test.stop(app)
    return 0


def outer(binary):
    with Sandbox(DownloadVault) as sandbox:
        sandbox.tmpfs = ((os.path.join(sandbox.env["HOME"], "small"), SMALL_DISK),)
        return sandbox.run(os.path.abspath(__file__), binary, timeout=420)


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2]))
    sys.exit(outer(os.path.abspath(sys.argv[1])))

#!/usr/bin/python3
"""`cmake --install` into a temporary prefix, and the installed program run from there: the host
role, and the tray role with its module and its icon found by name. The program in the build tree
finds the icon file beside itself instead.

Usage: install_test.py BUILD_DIR BUILD_TREE_BINARY
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import start_xvfb, visible_windows, wait_for  # noqa: E402
from tally import Tally  # noqa: E402

ORIGIN = "chrome-extension://mkdjpfhaglcnbeiomkdjpfhaglcnbeio/"
IDENTIFIER = "com.pelmoran.desktop"
SIZES = (16, 24, 32, 48, 64, 128, 256)
# The windows' WM_CLASS instance, which the desktop entry's StartupWMClass names.
WM_CLASS = "pelmoran-desktop"
tally = Tally()
check = tally.check




def png_size(path):
    """Width, height, bits per channel and colour type from the PNG header (6 is RGBA)."""
    with open(path, "rb") as f:
        header = f.read(26)
    if header[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big"),
            header[24], header[25])


def desktop_entry(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return dict(line.split("=", 1) for line in lines[1:] if "=" in line), lines[0]


def check_installed_files(prefix):
    program = os.path.join(prefix, "bin", "pelmoran-desktop")
    check(os.access(program, os.X_OK), "the program is installed in bin/")
    for module, what in (("libpelmoran-tray.so", "tray"), ("libpelmoran-probe.so", "probe"),
                         ("libpelmoran-forget-pin.so", "clean-up")):
        check(os.path.isfile(os.path.join(prefix, "bin", module)),
              "the %s module is installed beside the program" % what)
    helper = os.path.join(prefix, "bin", "pelmoran-tpm-helper")
    check(os.access(helper, os.X_OK), "the TPM helper is installed beside the program")
    if os.path.isfile(helper):
        dynamic = subprocess.run(["readelf", "-d", helper], capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        check("libtss2-esys.so.0" in needed and
              not [n for n in needed if re.match(r"lib(gtk|gdk|webkit|javascriptcore|soup|glib|gio)",
                                                  n)],
              "the TPM helper links the TPM library and nothing of the desktop's: %r" % needed)
    for size in SIZES:
        icon = os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps",
                            IDENTIFIER + ".png")
        check(os.path.isfile(icon) and png_size(icon) == (size, size, 8, 6),
              "the hicolor icon of %d pixels is an RGBA PNG of that size, 8 bits per channel: %r"
              % (size, png_size(icon) if os.path.isfile(icon) else None))
    entry_path = os.path.join(prefix, "share", "applications", IDENTIFIER + ".desktop")
    check(os.path.isfile(entry_path), "the desktop entry is installed")
    if not os.path.isfile(entry_path):
        return
    entry, group = desktop_entry(entry_path)
    check(group == "[Desktop Entry]" and entry.get("Type") == "Application" and
          entry.get("Name") == "Pelmoran" and
          entry.get("Comment") == "Pelmoran desktop app: opens your own Pelmoran vault in a window"
          and entry.get("Icon") == IDENTIFIER and entry.get("Terminal") == "false" and
          entry.get("StartupWMClass") == WM_CLASS,
          "the desktop entry names the program, its description and its icon: %r" % entry)
    check(entry.get("Exec") == '"%s"' % program,
          "the desktop entry starts the installed program: %r" % entry.get("Exec"))


def outer(build_dir, build_binary):
    prefix = tempfile.mkdtemp(prefix="pelmoran install ")  # a blank, as in many real prefixes
    xvfb = None
    try:
        done = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                              capture_output=True, text=True, timeout=120)
        check(done.returncode == 0, "cmake --install into a temporary prefix: %s" %
              done.stderr.strip())
        check_installed_files(prefix)
        program = os.path.join(prefix, "bin", "pelmoran-desktop")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WEBKIT_", "DISPLAY", "WAYLAND_"))}
        home = os.path.join(prefix, "home")
        os.makedirs(home)
        env.update(HOME=home, ASAN_OPTIONS="detect_leaks=0")

        host = subprocess.run([program, ORIGIN], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        check(host.returncode == 0 and host.stdout == b"",
              "the installed host role ends with 0 and writes nothing: %r" % host.stderr)

        xvfb, display = start_xvfb()
        runtime = os.path.join(prefix, "run")
        os.makedirs(runtime, mode=0o700)
        # The prefix is not among the desktop's data folders: the program finds its own theme.
        env.update(DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_DIRS="/usr/share", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        inner = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                "--inner", program, build_binary,
                                os.path.join(prefix, "share", "icons")],
                               env=env, timeout=240)
        check(inner.returncode == 0, "the installed tray role runs and finds its icon")
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(prefix, ignore_errors=True)
    return tally.exit_code("install")


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True,
                          text=True).stdout


def bus_name_of(pid):
    names = re.findall(r"'(:[0-9.]+)'", gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                                               "/org/freedesktop/DBus", "--method",
                                               "org.freedesktop.DBus.ListNames"))
    for name in names:
        owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if "uint32 %d," % pid in owner:
            return name
    return None


def tray_property(pid, name):
    """A property of the tray item that the indicator exports, as a panel reads it."""
    owner = bus_name_of(pid)
    if owner is None:
        return None
    out = gdbus("--dest", owner, "--object-path",
                "/org/ayatana/NotificationItem/com_pelmoran_desktop", "--method",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)
    found = re.match(r"\(<'(.*)'>,\)", out.strip())
    return found.group(1) if found else None


def window_has_icon(window):
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True,
                         text=True).stdout
    return "_NET_WM_ICON(CARDINAL) =" in out


def window_class(window):
    out = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True,
                         text=True).stdout
    return re.findall(r'"([^"]*)"', out)


def run_and_look(binary, expect_icon, expect_theme):
    app = subprocess.Popen([binary], stderr=subprocess.PIPE, text=True)
    try:
        windows = wait_for(visible_windows, 60)
        check(len(windows) == 1, "%s shows its setup window" % binary)
        check(windows and window_has_icon(windows[0]), "the window carries the program's icon")
        wm_class = window_class(windows[0]) if windows else None
        check(wm_class and wm_class[0] == WM_CLASS,
              "the window's class is the one the desktop entry names: %r" % wm_class)
        icon = wait_for(lambda: tray_property(app.pid, "IconName"), 15)
        check(icon == expect_icon, "the tray icon is %r: %r" % (expect_icon, icon))
        theme = tray_property(app.pid, "IconThemePath")
        check((theme or "") == expect_theme, "the tray icon's theme folder: %r" % theme)
    finally:
        app.send_signal(signal.SIGTERM)
        try:
            _, err = app.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            app.kill()
            _, err = app.communicate()
    check(app.returncode == 0, "%s ends with 0 on SIGTERM: %s" % (binary, err.strip()))
    # Its start-up asks the TPM helper beside it whether a key is left over.
    check("quick unlock: cannot start" not in err and "the TPM helper" not in err,
          "%s finds and starts its TPM helper: %s" % (binary, err.strip()))


def inner(installed, build_binary, themes):
    # Started under another name, as a packager's wrapper may: the class stays the same.
    renamed = os.path.join(os.path.dirname(installed), "renamed")
    os.symlink(installed, renamed)
    run_and_look(renamed, IDENTIFIER, themes)
    beside = os.path.join(os.path.dirname(build_binary), "icons", "128x128.png")
    run_and_look(build_binary, beside, "")
    return 1 if tally.failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:5]))
    sys.exit(outer(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

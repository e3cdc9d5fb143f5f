#!/usr/bin/python3
"""The install as a packager makes it: the program of the package tree (tests/build/package_tree.py:
configured for /usr as debhelper does, with dpkg-buildflags' flags and none of the project's own),
installed with DESTDIR into a temporary folder, and the release preset's own promises (the program
alone, hardened, its folders mapped away) read from its build graph. The installed files are
checked where Debian puts them, for the hardening that dpkg-buildflags gives, and for any folder
of the build machine; then the installed program runs from there (the
host role, and the tray role with its modules, its helper and its icon found from its own path).
The program in the build tree finds the icon file beside itself instead. Every folder that the
program may write is one of the test's own, the machine-wide autostart folder included.

Usage: install_test.py SOURCE_DIR BUILD_DIR BUILD_TREE_BINARY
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
from private_bus import session_command  # noqa: E402
from tally import Tally  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
import package_tree  # noqa: E402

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


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def elf_files(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(path)
    return found


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True).stdout


def check_hardening(path, flags):
    """What dpkg-buildflags gives a package (FLAGS, the environment that the package tree was
    built with), as readelf sees it in the linked file: binding at start only where its LDFLAGS
    ask for it, as a package build gives it only then."""
    name = os.path.basename(path)
    dynamic = readelf("-d", path)
    ldflags = flags["LDFLAGS"].replace("-Wl,", "").replace(",", " ").split()
    if "now" in ldflags or "-znow" in ldflags:
        check(re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or
              re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic),
              "%s binds every symbol at start (BIND_NOW)" % name)
    check("GNU_RELRO" in readelf("-l", path), "%s has read-only relocations (GNU_RELRO)" % name)
    header = readelf("-h", path)
    check("DYN (" in header, "%s is position independent" % name)
    if name in ("pelmoran-desktop", "pelmoran-tpm-helper", "pelmoran-cookie-check",
                "pelmoran-keyring-key", "pelmoran-block-compile"):
        check(re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic), "%s is a PIE" % name)
    symbols = readelf("--dyn-syms", path)
    check("__stack_chk_fail" in symbols, "%s is built with the stack protector" % name)
    fortified = sorted(set(re.findall(r"\b(__\w+_chk)@", symbols)) - {"__stack_chk_fail"})
    check(fortified, "%s calls the fortified libc functions: %r" % (name, fortified))


def check_reproducible(root, folders):
    """No folder of the build machine in any installed file: two builds of the same sources in
    different folders then install the same bytes. Nor a journal entry's source file name."""
    needles = [f.encode() for f in folders] + [b"CODE_FILE="]
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            found = [n.decode() for n in needles if n in data]
            check(not found, "%s names no build machine's folder: %r"
                  % (os.path.relpath(path, root), found))


def needed_libraries(path):
    """The shared libraries that the linked file at `path` names."""
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def check_installed_files(root, prefix, libdir, libexecdir):
    """`root` is DESTDIR + the configured prefix `prefix`."""
    program = os.path.join(root, "bin", "pelmoran-desktop")
    check(os.access(program, os.X_OK), "the program is installed in bin/")
    check(sorted(os.listdir(os.path.join(root, "bin"))) == ["pelmoran-desktop"],
          "bin/ holds the program alone: %r" % os.listdir(os.path.join(root, "bin")))
    modules = os.path.join(root, libdir, "pelmoran-desktop")
    for module, what in (("libpelmoran-tray.so", "tray"), ("libpelmoran-probe.so", "probe"),
                         ("libpelmoran-forget-pin.so", "clean-up")):
        check(os.path.isfile(os.path.join(modules, module)),
              "the %s module is installed in %s/pelmoran-desktop" % (what, libdir))
    # Each helper, with the library that it is there to run and the desktop's that it must not
    # link.
    for name, what, library, library_what, foreign in (
            ("pelmoran-tpm-helper", "the TPM helper", "libtss2-esys.so.0", "the TPM library",
             r"lib(gtk|gdk|webkit|javascriptcore|soup|glib|gio)"),
            ("pelmoran-cookie-check", "the cookie check", "libsqlite3.so.0", "SQLite",
             r"lib(gtk|gdk|webkit|javascriptcore|soup|glib|gio|tss2)"),
            ("pelmoran-keyring-key", "the keyring's helper", "libsecret-1.so.0", "libsecret",
             r"lib(gtk|gdk|webkit|javascriptcore|soup|sqlite3|tss2|stdc\+\+)"),
            ("pelmoran-block-compile", "the block's compile helper", "libwebkit2gtk-4.1.so.0",
             "WebKitGTK", r"lib(ayatana|sqlite|tss2|secret|curl)")):
        helper = os.path.join(root, libexecdir, "pelmoran-desktop", name)
        check(os.access(helper, os.X_OK) and not os.stat(helper).st_mode & 0o6000,
              "%s is installed in %s/pelmoran-desktop, not setuid" % (what, libexecdir))
        if os.path.isfile(helper):
            needed = needed_libraries(helper)
            check(library in needed and not [n for n in needed if re.match(foreign, n)],
                  "%s links %s and nothing of the desktop's: %r" % (what, library_what, needed))
    # SQLite only as WebKit's and no libsecret: their work runs in the helpers. Neither the entry
    # nor the clean-up run links libsecret either.
    for linked in (os.path.join(modules, "libpelmoran-tray.so"),
                   os.path.join(modules, "libpelmoran-forget-pin.so"), program):
        if os.path.isfile(linked):
            needed = needed_libraries(linked)
            name = os.path.basename(linked)
            check("libsecret-1.so.0" not in needed, "%s links no libsecret: %r" % (name, needed))
            if name == "libpelmoran-tray.so":
                check("libsqlite3.so.0" not in needed,
                      "the tray module links no SQLite: %r" % needed)
    for size in SIZES:
        icon = os.path.join(root, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps",
                            IDENTIFIER + ".png")
        check(os.path.isfile(icon) and png_size(icon) == (size, size, 8, 6),
              "the hicolor icon of %d pixels is an RGBA PNG of that size, 8 bits per channel: %r"
              % (size, png_size(icon) if os.path.isfile(icon) else None))
    entry_path = os.path.join(root, "share", "applications", IDENTIFIER + ".desktop")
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
    check(entry.get("Exec") == '"%s/bin/pelmoran-desktop"' % prefix,
          "the desktop entry starts the program where it is installed: %r" % entry.get("Exec"))


def check_uninstall(source, build, destdir, prefix, libdir):
    """The README's uninstall lines on the staged tree: nothing of ours is left, not even an empty
    folder; the prefix's own folders stay."""
    with open(os.path.join(source, "README.md")) as f:
        lines = [line for line in f.read().splitlines()
                 if line.startswith("cd /usr/local && sudo rmdir ")]
    if not check(len(lines) == 1, "the README has one line that removes the install's folders"):
        return
    # The manifest names the files where they go, without DESTDIR: the README's first line, on the
    # staged tree.
    with open(os.path.join(build, "install_manifest.txt")) as f:
        for path in f.read().split("\n"):
            if path:
                os.remove(destdir + path)
    root = destdir + prefix
    # Empty folders of the prefix that are not ours, as the icon theme's package leaves them: the
    # removal passes them over.
    others = [os.path.join("share", "icons", "hicolor", size, "apps")
              for size in ("512x512", "symbolic")]
    for folder in others:
        os.makedirs(os.path.join(root, folder))
    # As the README says: the prefix configured, and under /usr the lib folder with its triplet.
    command = lines[0].replace("cd /usr/local", "cd \"$1\"").replace("sudo ", "")
    command = command.replace(" lib/", " %s/" % libdir)
    done = subprocess.run(["bash", "-c", command, "bash", root], capture_output=True, text=True,
                          timeout=30)
    check(done.returncode == 0, "the README's folder removal runs: %s" % done.stderr.strip())
    files, empty = [], []
    for folder, folders, names in os.walk(destdir):
        files += [os.path.join(folder, n) for n in names]
        if not folders and not names:
            empty.append(os.path.relpath(folder, root))
    kept = {"bin", libdir, *others}
    check(not files and set(others) <= set(empty) <= kept,
          "after the README's uninstall nothing of ours is left, no empty folder either, and the "
          "folders of others stay: files %r, empty folders %r, wanted %r"
          % (files, sorted(empty), sorted(kept)))


def check_release_preset(source, build):
    """The release preset, configured in a tree of its own for /usr and not built: the program is
    compiled once, in the package tree (package_tree.py). What is the preset's own is read from its
    build graph: it looks for neither GoogleTest nor Benchmark, it links the program, its modules
    and its helpers and nothing else, each compiled and linked with the hardening and the folder
    maps that it promises, and its test target runs nothing and passes."""
    done = subprocess.run(["cmake", "--preset", "release", "-B", build,
                           "-DCMAKE_INSTALL_PREFIX=/usr"], cwd=source, capture_output=True,
                          text=True, timeout=300)
    if not check(done.returncode == 0, "the release preset configures: %s" % done.stderr[-2000:]):
        return
    check(cache_value(build, "GTest_DIR") in (None, "GTest_DIR-NOTFOUND") and
          cache_value(build, "benchmark_DIR") in (None, "benchmark_DIR-NOTFOUND"),
          "the release configuration looks for neither GoogleTest nor Benchmark")
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands"], capture_output=True,
                              text=True, timeout=120).stdout.splitlines()
    links = [c for c in commands if " -o " in c and " -c " not in c and
             re.search(r"\bg\+\+|\bc\+\+", c)]
    linked = sorted(os.path.basename(re.search(r" -o (\S+)", c).group(1)) for c in links)
    check(linked == ["libpelmoran-forget-pin.so", "libpelmoran-probe.so", "libpelmoran-tray.so",
                     "pelmoran-block-compile", "pelmoran-cookie-check", "pelmoran-desktop",
                     "pelmoran-keyring-key",
                     "pelmoran-tpm-helper"],
          "the release build links the program, its modules and its helpers, and nothing else: %r"
          % linked)
    compiles = [c for c in commands if " -c " in c]
    # What dpkg-buildflags gives a package, and optimisation across files, from the preset itself:
    # the package tree has the packager's own flags as well, which would hide a flag that the
    # preset lost.
    wanted = ("-O3", "-flto=auto", "-fstack-protector-strong", "-fcf-protection",
              "-D_FORTIFY_SOURCE=2", "-ffile-prefix-map=%s=." % source,
              "-ffile-prefix-map=%s=build" % build)
    missing = sorted({(os.path.basename(c.split(" -c ")[-1].split()[0]), w)
                      for c in compiles for w in wanted if w not in c.split()})
    check(compiles and not missing,
          "every release compile is optimised across files, hardened and maps the build's folders "
          "away: %r" % missing[:10])
    unbound = [os.path.basename(re.search(r" -o (\S+)", c).group(1)) for c in links
               if not ("-Wl,-z,relro" in c and "-Wl,-z,now" in c)]
    check(links and not unbound, "every release link binds at start with read-only relocations: "
          "%r" % unbound)
    # A packager's tooling builds the `test` target after the build (debhelper's dh_auto_test);
    # without the tests it is there, runs nothing and passes.
    done = subprocess.run(["cmake", "--build", build, "--target", "test"], capture_output=True,
                          text=True, timeout=120)
    check(done.returncode == 0 and "No tests were found" in done.stdout + done.stderr,
          "the release build's test target runs no test and passes: %s"
          % (done.stdout + done.stderr)[-1000:])


def build_package(source, build_dir):
    """The program in the package tree, built by packager_flags_test before this test runs (a
    no-op then), or here when this test runs alone."""
    done = package_tree.configure(source, build_dir)
    if not check(done.returncode == 0, "the package tree configures: %s"
                 % package_tree.tail(done, 40)):
        return None
    done = package_tree.build(source, build_dir, package_tree.PRODUCT_TARGETS)
    if not check(done.returncode == 0, "the program builds in the package tree: %s"
                 % package_tree.tail(done, 60)):
        return None
    return package_tree.tree_of(build_dir)


def outer(source, build_dir, build_binary):
    preset = os.path.join(build_dir, "install-test-release")
    tmp = tempfile.mkdtemp(prefix="pelmoran install ")  # a blank, as in many real paths
    destdir = os.path.join(tmp, "stage")
    xvfb = None
    machine_entry = os.path.join("/etc/xdg/autostart", IDENTIFIER + ".desktop")
    machine_before = os.path.exists(machine_entry) and os.stat(machine_entry).st_mtime_ns
    try:
        check_release_preset(source, preset)
        build = build_package(source, build_dir)
        if build is None:
            return tally.exit_code("install")
        prefix = cache_value(build, "CMAKE_INSTALL_PREFIX")
        done = subprocess.run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=destdir),
                              capture_output=True, text=True, timeout=120)
        check(done.returncode == 0, "cmake --install with DESTDIR: %s" % done.stderr.strip())
        root = destdir + prefix
        check_installed_files(root, prefix, cache_value(build, "CMAKE_INSTALL_LIBDIR"),
                              cache_value(build, "CMAKE_INSTALL_LIBEXECDIR"))
        flags = package_tree.environment(source)
        for path in elf_files(destdir):
            check_hardening(path, flags)
        check_reproducible(destdir, [source, build, os.path.realpath(build)])
        # The entry names the prefix configured: an install elsewhere is refused, before it writes.
        elsewhere = os.path.join(tmp, "elsewhere")
        done = subprocess.run(["cmake", "--install", build, "--prefix", elsewhere],
                              capture_output=True, text=True, timeout=120)
        check(done.returncode != 0 and "CMAKE_INSTALL_PREFIX" in done.stderr and
              not os.path.exists(elsewhere),
              "an install to another prefix is refused and writes nothing: %s"
              % done.stderr.strip())

        program = os.path.join(root, "bin", "pelmoran-desktop")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WEBKIT_", "DISPLAY", "WAYLAND_"))}
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        # Root may write the machine's autostart folder: the first of XDG_CONFIG_DIRS is ours.
        machine = os.path.join(tmp, "xdg")
        env.update(HOME=home, XDG_CONFIG_DIRS=machine, ASAN_OPTIONS="detect_leaks=0")

        host = subprocess.run([program, ORIGIN], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        check(host.returncode == 0 and host.stdout == b"",
              "the installed host role ends with 0 and writes nothing: %r" % host.stderr)

        xvfb, display = start_xvfb()
        runtime = os.path.join(tmp, "run")
        os.makedirs(runtime, mode=0o700)
        # The prefix is not among the desktop's data folders: the program finds its own theme.
        env.update(DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_DIRS="/usr/share", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        inner = subprocess.run([*session_command(tmp), sys.executable, os.path.abspath(__file__),
                                "--inner", program, build_binary,
                                os.path.join(root, "share", "icons"), machine, home],
                               env=env, timeout=240)
        check(inner.returncode == 0, "the installed tray role runs and finds its icon")
        renamed = os.path.join(root, "bin", "renamed")
        if os.path.lexists(renamed):
            os.remove(renamed)  # the inner run's own name for the program
        check_uninstall(source, build, destdir, prefix, cache_value(build, "CMAKE_INSTALL_LIBDIR"))
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    check((os.path.exists(machine_entry) and os.stat(machine_entry).st_mtime_ns) == machine_before,
          "nothing was written to /etc/xdg/autostart")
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


def autostart_exec(folders):
    """The command of the first autostart entry found in `folders`."""
    for folder in folders:
        path = os.path.join(folder, "autostart", IDENTIFIER + ".desktop")
        if os.path.isfile(path):
            return desktop_entry(path)[0].get("Exec")
    return None


def inner(installed, build_binary, themes, machine, home):
    # Started under another name, as a packager's wrapper may: the class stays the same.
    renamed = os.path.join(os.path.dirname(installed), "renamed")
    os.symlink(installed, renamed)
    run_and_look(renamed, IDENTIFIER, themes)
    autostart = [machine, os.path.join(home, ".config")]
    check(autostart_exec(autostart) == '"%s" --hidden' % installed,
          "the first start's autostart entry starts the installed program: %r"
          % autostart_exec(autostart))
    beside = os.path.join(os.path.dirname(build_binary), "icons", "128x128.png")
    run_and_look(build_binary, beside, "")
    check(autostart_exec(autostart) == '"%s" --hidden' % build_binary,
          "the next start, from another program, points the entry at that one: %r"
          % autostart_exec(autostart))
    return 1 if tally.failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:7]))
    sys.exit(outer(*(os.path.abspath(a) for a in sys.argv[1:4])))

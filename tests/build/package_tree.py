#!/usr/bin/python3
"""The tree as a Debian package builds it, tests and benchmarks included, kept below BUILD_DIR so
that a later run builds only what changed. One tree serves two checks, so that the suite compiles
the program once at a packager's optimisation, not twice:

- the packager's flags (this script, `packager_flags_test`): configured without a preset as
  debhelper's cmake build system configures it (build type None, prefix /usr, the multiarch library
  folder, the tests on), with the flags that dpkg-buildflags gives a package in the environment
  (CPPFLAGS appended to CFLAGS and CXXFLAGS, as debhelper does), and built whole. Under those flags
  glibc marks results such as read's as ones to use, and -O2 brings the optimiser's warnings; the
  project's warnings are errors here, so that none of them comes in unseen.
- the install (`install_test`), which stages and runs what this tree installs.

Two departures from a package build, neither of which changes a diagnostic: no debug information
(-g costs a third of an optimised compile and adds no warning; a package's is split off anyway),
and the project's own hardening on (PELMORAN_HARDEN, which a build type of None leaves off), so
that the installed files carry everything the install check looks for.

Usage: package_tree.py SOURCE_DIR BUILD_DIR   (JOBS in the environment: builds at once)
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tally import Tally  # noqa: E402

# The product's own targets, which the install check needs whatever became of the rest.
PRODUCT_TARGETS = ("pelmoran-app",)


def jobs():
    """JOBS as `./dev` sets it, else every processor this process may run on."""
    value = os.environ.get("JOBS", "")
    return value if value.isdigit() and int(value) > 0 else str(len(os.sched_getaffinity(0)))


def tree_of(build):
    return os.path.join(build, "package")


def _dpkg(*args, cwd):
    return subprocess.run(list(args), cwd=cwd, capture_output=True, text=True,
                          check=True).stdout.strip()


def environment(source):
    """The process environment with the packager's flags in it, as debhelper passes them."""
    # As a package build runs it: from the top of the source tree, whose folder the flags map away.
    flags = {name: _dpkg("dpkg-buildflags", "--get", name, cwd=source)
             for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")}

    def without_debug(value):
        return " ".join(f for f in value.split() if f != "-g" and not f.startswith("-g"))

    env = {k: v for k, v in os.environ.items()
           if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "DEB_BUILD_OPTIONS")}
    env.update(CFLAGS=without_debug(flags["CFLAGS"]) + " " + flags["CPPFLAGS"],
               CXXFLAGS=without_debug(flags["CXXFLAGS"]) + " " + flags["CPPFLAGS"],
               LDFLAGS=flags["LDFLAGS"])
    return env


def configure(source, build):
    """Configures the tree (again: a no-op when nothing changed); the finished process."""
    env = environment(source)
    multiarch = _dpkg("dpkg-architecture", "-qDEB_HOST_MULTIARCH", cwd=source)
    print("flags: CXXFLAGS=%s LDFLAGS=%s" % (env["CXXFLAGS"], env["LDFLAGS"]), flush=True)
    return subprocess.run(
        ["cmake", "-S", source, "-B", tree_of(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None",
         "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_SYSCONFDIR=/etc",
         "-DCMAKE_INSTALL_LOCALSTATEDIR=/var", "-DCMAKE_INSTALL_RUNSTATEDIR=/run",
         "-DCMAKE_INSTALL_LIBDIR=lib/" + multiarch, "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON",
         "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", "-DPELMORAN_WERROR=ON", "-DPELMORAN_HARDEN=ON"],
        env=env, capture_output=True, text=True, timeout=600)


def build(source, build_dir, targets=()):
    """Builds TARGETS (every target when empty), going on past a failed step so that every failure
    is reported; the finished process."""
    target_args = [a for t in targets for a in ("--target", t)]
    return subprocess.run(["cmake", "--build", tree_of(build_dir), "-j", jobs(), *target_args,
                           "--", "-k", "0"], env=environment(source), capture_output=True,
                          text=True)


def tail(done, lines):
    return "\n".join((done.stdout + done.stderr).splitlines()[-lines:])


def main(source, build_dir):
    tally = Tally()
    check = tally.check
    configured = configure(source, build_dir)
    if not check(configured.returncode == 0, "configured as debhelper does%s" % (
            "" if configured.returncode == 0 else ":\n" + tail(configured, 40))):
        return tally.exit_code("packager flags")
    built = build(source, build_dir)
    # Ninja names each failed step; the compiler's diagnostics follow it.
    failed = [line for line in (built.stdout + built.stderr).splitlines()
              if line.startswith("FAILED: ")]
    check(built.returncode == 0,
          "the whole tree, tests and benchmarks included, builds with the packager's flags and "
          "without a warning%s" % ("" if built.returncode == 0 else
                                   ":\n" + tail(built, 80) + "\nfailed steps:\n" +
                                   "\n".join(failed)))
    return tally.exit_code("packager flags")


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

#!/usr/bin/python3
"""The tree as a Debian package builds it, tests and benchmarks included, kept below BUILD_DIR so
that a later run builds only what changed. One tree serves two checks, so that the suite compiles
the program once at a packager's optimisation, not twice:

- the packager's flags (this script, `packager_flags_test`): configured without a preset with the
  very options of debhelper's cmake build system at compatibility level 13 (build type None,
  prefix /usr, the multiarch library folder, no package registry, the tests on), with its
  cmake+ninja generator, and with the flags that dpkg-buildflags gives a package in the
  environment (CPPFLAGS appended to CFLAGS and CXXFLAGS, as debhelper does), and built whole.
  Under those flags glibc marks results such as read's as ones to use, and -O2 brings the
  optimiser's warnings; the project's warnings are errors here, so that none of them comes in
  unseen.
- the install (`install_test`), which stages and runs what this tree installs.

Two departures from a package build, neither of which changes the code built: no debug
information (-g costs a third of an optimised compile and adds no warning; a package's is split off
anyway), and the project's warnings as errors (PELMORAN_WERROR). The project's own hardening stays
off, as a build type of None leaves it in a package build: the install check asserts of these files
only what dpkg-buildflags gives, and the release preset's hardening is checked in its own build
graph.

Usage: package_tree.py SOURCE_DIR BUILD_DIR   (JOBS in the environment: builds at once)
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from processors import processors  # noqa: E402
from tally import Tally  # noqa: E402

# debhelper's (Debian::Debhelper::Buildsystem::cmake) for compatibility level 13: its standard
# options, the run-state folder (from level 11) and the install target without building all
# (from level 13); the generator, the verbose build and the library folder follow.
DEBHELPER_OPTIONS = (
    "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_BUILD_TYPE=None", "-DCMAKE_INSTALL_SYSCONFDIR=/etc",
    "-DCMAKE_INSTALL_LOCALSTATEDIR=/var", "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON",
    "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON",
    "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", "-DCMAKE_INSTALL_RUNSTATEDIR=/run",
    "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON")

# The product's own targets, which the install check needs whatever became of the rest.
PRODUCT_TARGETS = ("pelmoran-app",)


def jobs():
    """JOBS as `./dev` sets it, else the processors that `./dev` would count."""
    value = os.environ.get("JOBS", "")
    return value if value.isdigit() and int(value) > 0 else str(processors())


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
    """Configures the tree (again: a no-op when nothing changed); the finished process. A tree kept
    from a run that turned the project's hardening on forgets it (-U), for its default: off."""
    env = environment(source)
    multiarch = _dpkg("dpkg-architecture", "-qDEB_HOST_MULTIARCH", cwd=source)
    print("flags: CXXFLAGS=%s LDFLAGS=%s" % (env["CXXFLAGS"], env["LDFLAGS"]), flush=True)
    return subprocess.run(
        ["cmake", "-S", source, "-B", tree_of(build), *DEBHELPER_OPTIONS, "-GNinja",
         "-DCMAKE_VERBOSE_MAKEFILE=ON", "-DCMAKE_INSTALL_LIBDIR=lib/" + multiarch,
         "-DPELMORAN_WERROR=ON", "-UPELMORAN_HARDEN"],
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

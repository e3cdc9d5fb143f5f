#!/usr/bin/python3
"""The tree as a Debian package builds it, tests and benchmarks included: configured without a
preset as debhelper's cmake build system configures it (build type None, prefix /usr, the
multiarch library folder, the tests on), with the flags that dpkg-buildflags gives a package in
the environment (CPPFLAGS appended to CFLAGS and CXXFLAGS, as debhelper does), and built whole.
Under those flags glibc marks results such as read's as ones to use, and -O2 brings the
optimiser's warnings; the project's warnings are errors here, so that none of them comes in
unseen. The tree stays below BUILD_DIR, so that a later run builds only what changed.

Usage: packager_flags_test.py SOURCE_DIR BUILD_DIR JOBS
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tally import Tally  # noqa: E402

tally = Tally()
check = tally.check


def dpkg(*args, cwd):
    return subprocess.run(list(args), cwd=cwd, capture_output=True, text=True,
                          check=True).stdout.strip()


def main(source, build, jobs):
    tree = os.path.join(build, "packager")
    # As a package build runs it: from the top of the source tree, whose folder the flags map away.
    flags = {name: dpkg("dpkg-buildflags", "--get", name, cwd=source)
             for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")}
    multiarch = dpkg("dpkg-architecture", "-qDEB_HOST_MULTIARCH", cwd=source)
    env = {k: v for k, v in os.environ.items()
           if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "DEB_BUILD_OPTIONS")}
    env.update(CFLAGS=flags["CFLAGS"] + " " + flags["CPPFLAGS"],
               CXXFLAGS=flags["CXXFLAGS"] + " " + flags["CPPFLAGS"], LDFLAGS=flags["LDFLAGS"])
    print("flags: CXXFLAGS=%s LDFLAGS=%s" % (env["CXXFLAGS"], env["LDFLAGS"]), flush=True)
    configure = subprocess.run(
        ["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None",
         "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_SYSCONFDIR=/etc",
         "-DCMAKE_INSTALL_LOCALSTATEDIR=/var", "-DCMAKE_INSTALL_RUNSTATEDIR=/run",
         "-DCMAKE_INSTALL_LIBDIR=lib/" + multiarch, "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON",
         "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", "-DPELMORAN_WERROR=ON"],
        env=env, capture_output=True, text=True)
    if not check(configure.returncode == 0, "configured as debhelper does%s" % (
            "" if configure.returncode == 0 else ":\n" + "\n".join(
                (configure.stdout + configure.stderr).splitlines()[-40:]))):
        return tally.exit_code("packager flags")
    # Every step that fails, not only the first.
    built = subprocess.run(["cmake", "--build", tree, "-j", jobs, "--", "-k", "0"], env=env,
                           capture_output=True, text=True)
    output = built.stdout + built.stderr
    # Ninja names each failed step; the compiler's diagnostics follow it.
    failed = [line for line in output.splitlines() if line.startswith("FAILED: ")]
    check(built.returncode == 0,
          "the whole tree, tests and benchmarks included, builds with the packager's flags and "
          "without a warning%s" % ("" if built.returncode == 0 else
                                   ":\n" + "\n".join(output.splitlines()[-80:]) +
                                   "\nfailed steps:\n" + "\n".join(failed)))
    return tally.exit_code("packager flags")


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]))

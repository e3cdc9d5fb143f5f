// The one executable. The role is chosen from the command line before anything is loaded: the
// native-messaging host and the clean-up run never map GTK or WebKit, whose start-up alone costs
// more than the host's whole run, so the tray application lives in a module loaded only here; and
// the clean-up run's keyring libraries live in one of their own, so that the host, which the
// browser starts for every connection, maps little more than the C++ runtime. The TPM libraries
// are mapped by no role: only the TPM helper, a program of its own, loads them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.hpp"
#include "ext_bridge/native_host.hpp"
#include "linux/modules.hpp"
#include "shell/roles.hpp"

namespace {

using TrayRun = int (*)(int argc, char** argv);
using ForgetPinRun = void (*)();

constexpr std::string_view kOtherBuild = ": the program and its modules are from different builds";
// A restart would load the same files again: only installing the program anew brings back a
// module that is missing, cannot be read or is of another build.
constexpr std::string_view kReinstall = "; reinstall Pelmoran";

std::string refusal_line(const pelmoran::modules::Refusal& refusal) {
  return refusal.text + std::string(refusal.other_build ? kOtherBuild : "") +
         std::string(kReinstall);
}

// The tray module sends its events to the journal itself (through libsystemd, which it maps
// anyway); what the entry reports before that module runs goes there through journald's own
// socket, so that no role maps libsystemd for it. Fields as the tray module's: a warning of
// "Pelmoran", its message the line without the program's name. Nothing happens where no journal
// runs.
void journal_before_tray(std::string_view context, std::string_view error) {
  constexpr std::string_view kProgram = "Pelmoran: ";
  // One line, its end included: each field of the datagram ends with one.
  std::string datagram = "MESSAGE=" + pelmoran::diag::line(context, error).substr(kProgram.size());
  datagram += "PRIORITY=" + std::to_string(LOG_WARNING) + "\nSYSLOG_IDENTIFIER=Pelmoran\n";
  datagram += "PELMORAN_CONTEXT=" + std::string(context) + "\n";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un journal{};
  journal.sun_family = AF_UNIX;
  constexpr std::string_view kSocket = "/run/systemd/journal/socket";
  kSocket.copy(journal.sun_path, kSocket.size());
  // Unconnected and unanswered: a journal that is not there or is full loses the line, which
  // stderr has anyway.
  (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&journal), sizeof journal);
  ::close(fd);
}

int run_tray(int argc, char** argv) {
  pelmoran::diag::set_extra_sink(journal_before_tray);
  const auto entry = pelmoran::modules::load_entry("libpelmoran-tray.so", "pelmoran_tray_run");
  if (!entry) {
    pelmoran::diag::report("start-up", refusal_line(entry.error()));
    return 101;
  }
  return reinterpret_cast<TrayRun>(*entry)(argc, argv);
}

// The clean-up run's own failures pass in silence, but a module that does not run removes nothing
// at all: an uninstall that begins with this run must not go on as if it had.
bool run_forget_pin() {
  const auto entry =
      pelmoran::modules::load_entry("libpelmoran-forget-pin.so", "pelmoran_forget_pin_run");
  if (!entry) {
    pelmoran::diag::report("forget-pin", refusal_line(entry.error()) + "; nothing was removed");
    return false;
  }
  const auto run = reinterpret_cast<ForgetPinRun>(*entry);
  run();
  return true;
}

// No core dump for any role, nor for the web processes and helpers that inherit the limit: a
// crash dump would hold whatever secret was in memory. One byte, not 0: the kernel hands a dump to
// a piped crash handler whatever the limit, except 1, and a handler may store it all (one writes
// the whole core into a crash report); a file needs a page at least. The soft limit only, so that
// a program the app opens may raise its own again.
//
// Under a hard limit of 0 the soft one cannot be 1, and a piped handler gets the whole dump: that
// is said once. Making the process undumpable would stop the kernel there, but it also hides
// /proc/PID/exe from the extension bridge's peer check (both ends check each other), and the web
// processes, which hold the vault page, become dumpable again when they are started.
void refuse_core_files() {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return;
  core.rlim_cur = std::min<rlim_t>(1, core.rlim_max);
  (void)::setrlimit(RLIMIT_CORE, &core);
  if (core.rlim_max != 0) return;
  char pattern[1] = {};
  const int fd = ::open("/proc/sys/kernel/core_pattern", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = ::read(fd, pattern, sizeof pattern);
  ::close(fd);
  if (n == 1 && pattern[0] == '|') {
    pelmoran::diag::report("crash dumps",
                           "cannot be kept from the system's core handler: the hard core file "
                           "limit is 0, and only a limit of 1 stops the handler");
  }
}

}  // namespace

int main(int argc, char** argv) {
  refuse_core_files();
  // With these set, WebKit opens a remote inspector that lists the vault page.
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  // The TPM library writes its own lines, a wrong PIN among them; ours are the only diagnostics.
  // The TPM helper inherits it. Set while the process has one thread, unless asked for.
  ::setenv("TSS2_LOG", "all+none", /*overwrite=*/0);

  std::vector<std::string_view> args(argv, argv + argc);
  using pelmoran::shell::Role;
  switch (pelmoran::shell::choose_role(args)) {
    case Role::kNativeHost:
      pelmoran::ext_host::run_native_host();
      return 0;
    case Role::kRefusal:
      return 0;
    case Role::kForgetPin:
      return run_forget_pin() ? 0 : 1;
    case Role::kTray: {
      const int status = run_tray(argc, argv);
      // The tray's detached threads (Phone nearby, the extension bridge, the session watch) still
      // run, and closing their channels wakes them: exit() would destroy the objects they use
      // under them. Ended here, as a process on Windows ends its threads before its statics.
      // Everything the app saves is on disk already.
      std::fflush(nullptr);
      ::_exit(status);
    }
  }
  return 0;
}

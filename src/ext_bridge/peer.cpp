/*
 * Identifies the process at the other end of a Unix socket from what the kernel shows under /proc
 * and in SO_PEERCRED, and compares it with rules built from this process itself. executable_at
 * gathers a process's file identity, path and mount id. same_executable compares two such records,
 * login_session_of reads the audit session id, and peer_passes combines the uid, executable and
 * optional session checks.
 */
#include "ext_bridge/peer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "ext_unlock/pipe_protocol.hpp"
#include "linux/atomic_file.hpp"

namespace pelmoran::ext_host {
namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::string link_target(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink writes no terminating NUL and cuts a long target short; a result filling the whole
  // buffer may be cut, so it counts as unreadable and gives an empty path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif

// All three facts come from one descriptor of the file the process runs, so a process that execs
// or dies between the looks cannot mix two files into one answer.
std::optional<Executable> executable_at(const std::string& proc) {
  // Follows the magic link to the file that the process really runs, whatever its name now.
  const int fd = ::open((proc + "/exe").c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  Executable executable;
  executable.file = FileId{info.st_dev, info.st_ino};
  // Reads the link of the descriptor just opened, so the path names the same file that fstat
  // described.
  executable.path = link_target("/proc/self/fd/" + std::to_string(fd));
  struct statx mount {};
  // mount_id stays 0 when statx cannot report it, which rules out the path match in
  // same_executable.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 &&
      (mount.stx_mask & STATX_MNT_ID) != 0) {
    executable.mount_id = mount.stx_mnt_id;
  }
  ::close(fd);
  return executable;
}

// Ten digits and one spare: a longer file is no session id.
constexpr std::size_t kSessionIdLimit = 11;

}  // namespace

std::optional<Executable> executable_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return executable_at("/proc/" + std::to_string(pid));
}

std::optional<Executable> own_executable() { return executable_at("/proc/self"); }

bool same_executable(const Executable& a, const Executable& b) {
  if (a.file == b.file) return true;
  // The path branch needs an absolute, non-empty path and a known mount; checking these on a is
  // enough, since b's must equal a's.
  return !a.path.empty() && a.path.starts_with('/') && a.path == b.path && a.mount_id != 0 &&
         a.mount_id == b.mount_id;
}

std::optional<std::string> login_session_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = files::read_regular_file(proc_path(pid, "sessionid"), files::Symlinks::kFollow,
                                       kSessionIdLimit);
  // Reading up to 11 bytes lets an over-long file show as more than 10 and be refused, rather than
  // cut to a plausible id.
  if (!text || text->empty() || text->size() > 10 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<PeerRules> rules_for_own_peer(bool same_session) {
  PeerRules rules;
  rules.uid = ::getuid();
  const auto exe = own_executable();
  if (!exe) return std::nullopt;
  rules.executable = *exe;
  if (same_session) {
    rules.session = login_session_of(::getpid());
    if (!rules.session) return std::nullopt;
  }
  return rules;
}

bool peer_passes(int fd, const PeerRules& rules) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  if (peer.uid != rules.uid || peer.pid <= 0) return false;
  const auto exe = executable_of(peer.pid);
  if (!exe || !same_executable(*exe, rules.executable)) return false;
  // A peer whose session cannot be read gives none, which differs from a required session and
  // fails.
  if (rules.session && login_session_of(peer.pid) != rules.session) return false;
  return true;
}

std::optional<std::string> user_socket_path() {
  // An unset XDG_RUNTIME_DIR is passed on as none, and ext_socket_path decides what that gives.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string_view> dir =
      runtime != nullptr ? std::optional<std::string_view>(runtime) : std::nullopt;
  return ext_unlock::ext_socket_path(dir, ext_unlock::uid_text(::getuid()));
}

}  // namespace pelmoran::ext_host

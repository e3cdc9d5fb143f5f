/*
 * Identifies the process at the other end of a Unix socket and checks it against rules: the same
 * uid, the same executable and, when asked, the same login session. An executable is read from
 * /proc as a device and inode, plus the link text and the mount namespace's file id.
 * same_executable accepts either the same file, or the same absolute path in the same mount
 * namespace on the same device. rules_for_own_peer builds the rules from this process, so two
 * processes running the same program accept each other. user_socket_path derives the socket path
 * from XDG_RUNTIME_DIR and the uid.
 */
#include "ext_host_unix/peer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "ext_unlock/pipe_protocol.hpp"
#include "lib/atomic_file.hpp"

namespace pelmoran::ext_host {
namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat info {};
  // Follows the magic link to the file that the process really runs, whatever its name now.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// When the file has been replaced or removed since the process started, the link shows its old
// path with a " (deleted)" suffix. The suffix is cut so the path still compares equal to a fresh
// one.
std::string link_target(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // A failed or possibly truncated read gives an empty path, which never matches by path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::optional<Executable> executable_at(const std::string& proc) {
  const auto file = file_id(proc + "/exe");
  if (!file) return std::nullopt;
  Executable executable;
  executable.file = *file;
  executable.path = link_target(proc + "/exe");
  // An unreadable namespace link leaves mount_namespace at its default, which same_executable
  // treats as unknown.
  if (const auto ns = file_id(proc + "/ns/mnt")) executable.mount_namespace = *ns;
  return executable;
}

// Ten digits and one spare: a longer file is no session id.
constexpr std::size_t kSessionIdLimit = 11;

}  // namespace

std::optional<Executable> executable_of(pid_t pid) {
  // Zero and negative ids have no /proc entry of their own and are rejected.
  if (pid <= 0) return std::nullopt;
  return executable_at("/proc/" + std::to_string(pid));
}

std::optional<Executable> own_executable() { return executable_at("/proc/self"); }

bool same_executable(const Executable& a, const Executable& b) {
  // The same device and inode is enough on its own, even when neither path could be read.
  if (a.file == b.file) return true;
  constexpr FileId kUnknown{};
  // The path fallback accepts a new file at the same absolute path. The namespace check makes the
  // path refer to the same file tree, and the device check rejects a file with the same name on
  // another file system.
  return !a.path.empty() && a.path.starts_with('/') && a.path == b.path &&
         a.mount_namespace != kUnknown && a.mount_namespace == b.mount_namespace &&
         a.file.device == b.file.device;
}

std::optional<std::string> login_session_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = files::read_regular_file(proc_path(pid, "sessionid"), files::Symlinks::kFollow,
                                       kSessionIdLimit);
  // The read cap of 11 exposes an overlong file. Anything empty, longer than 10 characters or
  // holding a non-digit is rejected: for example 42 passes, 12345678901 does not.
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
    // When a session is asked for but cannot be read, no rules are returned, rather than rules
    // without the session check.
    if (!rules.session) return std::nullopt;
  }
  return rules;
}

bool peer_passes(int fd, const PeerRules& rules) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A failed or short credential read rejects the peer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  if (peer.uid != rules.uid || peer.pid <= 0) return false;
  const auto exe = executable_of(peer.pid);
  if (!exe || !same_executable(*exe, rules.executable)) return false;
  // Comparing the optionals also rejects a peer whose session cannot be read.
  if (rules.session && login_session_of(peer.pid) != rules.session) return false;
  return true;
}

std::optional<std::string> user_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset variable is passed as nullopt, so ext_socket_path picks the path from the uid alone.
  const std::optional<std::string_view> dir =
      runtime != nullptr ? std::optional<std::string_view>(runtime) : std::nullopt;
  return ext_unlock::ext_socket_path(dir, ext_unlock::uid_text(::getuid()));
}

}  // namespace pelmoran::ext_host

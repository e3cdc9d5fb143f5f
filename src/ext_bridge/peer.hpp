#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Who is at the other end of the extension socket. Both processes of the bridge run the same
// executable for the same user: the app checks every client, and the host checks the server
// before it sends anything.
//
// What that holds: another user's process is refused, and so is a program of this user that is
// not our executable when it talks to the socket itself. It cannot hold against a process of the
// same user that runs the genuine executable, as any browser extension's host can be run: one that
// listens and then execs our binary, one that starts the host role and writes to its standard
// input, or our binary under LD_PRELOAD or a debugger all pass. Exec, LD_PRELOAD and ptrace reach
// every check made at the same uid, and this kernel offers no pidfd of the peer to pin it.
namespace pelmoran::ext_host {

// A file by its identity rather than its name: the same file reached through any path.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileId&) const = default;
};

// The executable that a process runs, as the kernel shows it in /proc/PID/exe.
struct Executable {
  FileId file;
  // The path the link names, without the " (deleted)" that the kernel adds once the file has been
  // removed or replaced at that path; empty when the link cannot be read.
  std::string path;
  // The mount the file was reached through (statx's mount id, unique system-wide); 0: unknown.
  std::uint64_t mount_id = 0;
};

// The executable that process `pid` runs, or none when it cannot be seen (gone, or not ours).
std::optional<Executable> executable_of(pid_t pid);
std::optional<Executable> own_executable();

// The same file; or, as after a package upgrade renamed a new file over the old, the same path on
// the same mount. A path alone is not enough: a process of the same user can bind-mount any file
// over that path in a mount namespace of its own, or on a detached file system, and run it from
// there; the file is then reached through another mount.
bool same_executable(const Executable& a, const Executable& b);

// The process's login (audit) session id as the kernel keeps it; "4294967295" outside any login.
std::optional<std::string> login_session_of(pid_t pid);

// What a peer must be.
struct PeerRules {
  uid_t uid = 0;
  Executable executable;
  // The login session the peer must share; none: not checked.
  std::optional<std::string> session;
};

// The rules for a peer of this very process: its uid, its executable and, with `same_session`,
// its login session. None when one of them cannot be read.
std::optional<PeerRules> rules_for_own_peer(bool same_session);

// Whether the process connected on the Unix socket `fd` (its credentials as of connect or
// listen) passes `rules`.
bool peer_passes(int fd, const PeerRules& rules);

// "$XDG_RUNTIME_DIR/pelmoran-desktop-ext-<uid>" for this process's user, or none.
std::optional<std::string> user_socket_path();

}  // namespace pelmoran::ext_host

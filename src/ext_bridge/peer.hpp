#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Who is at the other end of the extension socket. Both processes of the bridge run the same
// executable for the same user: the app checks every client, and the host checks the server
// before it sends anything, so that no other program of the user can take the extension's key.
namespace pelmoran::ext_host {

// A file by its identity rather than its name: the same file reached through any path.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileId&) const = default;
};

// The executable that process `pid` runs, or none when it cannot be seen (gone, or not ours).
std::optional<FileId> executable_of(pid_t pid);
std::optional<FileId> own_executable();

// The process's login (audit) session id as the kernel keeps it; "4294967295" outside any login.
std::optional<std::string> login_session_of(pid_t pid);

// What a peer must be.
struct PeerRules {
  uid_t uid = 0;
  FileId executable;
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

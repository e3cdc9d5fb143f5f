/*
 * Resolves the per-user folders from XDG variables with a fallback under $HOME, finds the running
 * program's folder through /proc/self/exe, and derives the module and helper folders from it. It
 * also checks whether $XDG_RUNTIME_DIR can hold the sockets bound under it. absolute_folder is the
 * one filter every variable passes, and an unset, empty or relative value yields nothing.
 * base_folder tries the variable and then HOME joined with a subfolder, and ours appends the
 * identifier, passing a missing folder through.
 */
#include "linux/folders.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "shell/identity.hpp"

namespace pelmoran::folders {

namespace {

// The folder that an environment variable names, when it is absolute.
std::optional<std::filesystem::path> absolute_folder(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

// With XDG_CONFIG_HOME unset and HOME=/h this gives /h/.config. With HOME relative as well it
// gives nothing.
std::optional<std::filesystem::path> base_folder(const char* variable, const char* under_home) {
  if (auto folder = absolute_folder(variable)) return folder;
  if (auto home = absolute_folder("HOME")) return *home / under_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> ours(std::optional<std::filesystem::path> base) {
  if (base) *base /= shell::kIdentifier;
  return base;
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  return base_folder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path first_config_dir() {
  const char* value = std::getenv("XDG_CONFIG_DIRS");
  // An unset variable is read as empty, which yields an empty path that is not absolute and so
  // falls back to /etc/xdg.
  const std::string_view dirs = value != nullptr ? value : "";
  // Without a colon, find gives npos and the whole value is taken. For ":/b" the first entry is
  // empty, so /etc/xdg is used and /b is never tried.
  const std::filesystem::path first(dirs.substr(0, dirs.find(':')));
  return first.is_absolute() ? first : "/etc/xdg";
}

std::optional<std::filesystem::path> config_folder() { return ours(config_home()); }

std::optional<std::filesystem::path> local_data_folder() {
  return ours(base_folder("XDG_DATA_HOME", ".local/share"));
}

std::size_t longest_runtime_socket_name(uid_t uid) {
  constexpr std::string_view kWebKitProxy = "webkitgtk/a11y-proxy-XXXXXX";
  constexpr std::string_view kBridgePrefix = "pelmoran-desktop-ext-";
  // With uid 1000 the bridge name is 21 + 4 = 25 bytes, so the proxy's 27 wins. With uid
  // 4294967294 it is 21 + 10 = 31.
  return std::max(kWebKitProxy.size(), kBridgePrefix.size() + std::to_string(uid).size());
}

std::optional<std::string> unusable_runtime_folder(const char* value, uid_t uid) {
  // Unset or empty is accepted before any check, since GLib then picks its own folder.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string folder(value);
  const std::string named = "XDG_RUNTIME_DIR (" + folder + ")";
  if (folder.front() != '/') return named + " is not an absolute path";
  // sun_path holds the path and its terminating NUL.
  const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  // A separating slash counts only when the value lacks one, while extra trailing slashes all
  // count. A 79-byte folder gives 79 + 1 + 27 = 107, exactly the room.
  const std::size_t longest =
      folder.size() + (folder.ends_with('/') ? 0 : 1) + longest_runtime_socket_name(uid);
  if (longest > room) {
    return named + " is too long: the sockets bound under it need " + std::to_string(longest) +
           " bytes of the " + std::to_string(room) + " that a socket path may have";
  }
  // stat follows links, so a link to a folder is judged by that folder.
  struct stat status {};
  if (::stat(value, &status) != 0) {
    return named + " cannot be used: " + std::error_code(errno, std::generic_category()).message();
  }
  if (!S_ISDIR(status.st_mode)) return named + " is not a folder";
  if (status.st_uid != uid) return named + " belongs to another user";
  // access checks against the real uid and gid, not the effective ones.
  if (::access(value, W_OK | X_OK) != 0) return named + " cannot be written to";
  return std::nullopt;
}

std::filesystem::path program_folder() {
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length `n`.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
}

std::filesystem::path module_folder() {
  const auto program = program_folder();
  // lexically_normal resolves any ".." in the joined path textually, without touching the
  // filesystem.
  return program.empty() ? program : (program / PELMORAN_MODULE_FOLDER).lexically_normal();
}

std::filesystem::path helper_folder() {
  const auto program = program_folder();
  return program.empty() ? program : (program / PELMORAN_HELPER_FOLDER).lexically_normal();
}

}  // namespace pelmoran::folders

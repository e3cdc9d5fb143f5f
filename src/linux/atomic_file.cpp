#include "linux/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "diag/diag.hpp"

namespace pelmoran::files {
namespace {

std::unexpected<std::error_code> failure(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) return failure(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_file(int fd, std::span<const std::byte> bytes,
                                                mode_t mode) {
  // A temporary left by an earlier failed write keeps its old mode through O_TRUNC.
  if (::fchmod(fd, mode) != 0) return failure(errno);
  if (auto written = write_all(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return failure(errno);
  return {};
}

// A new file at `path`, never reached through a link. A regular file left there by an earlier
// failed write is unlinked first, which never touches what another name of it points at; a link
// or anything else in its place fails: ELOOP for a link, EISDIR for a folder, EINVAL otherwise.
int create_exclusively(const std::filesystem::path& path, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (!S_ISREG(status.st_mode)) {
      errno = S_ISLNK(status.st_mode) ? ELOOP : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
      return -1;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;  // something keeps putting a file there
  return -1;
}

void sync_parent_folder(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The new file open at `fd` written whole and flushed to disk, with `mode`; `fd` is closed.
std::expected<void, std::error_code> write_new_file(int fd, std::span<const std::byte> bytes,
                                                    mode_t mode) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return failure(EINVAL);
  }
  if (auto written = write_file(fd, bytes, mode); !written) {
    ::close(fd);
    return written;
  }
  // Network file systems may report a failed write only when the file is closed.
  if (::close(fd) != 0) return failure(errno);
  return {};
}

// Whether `name` is `temp` or one of its unique forms: `temp`, a dot and six characters.
bool is_temp_name(std::string_view name, std::string_view temp) {
  if (!name.starts_with(temp)) return false;
  name.remove_prefix(temp.size());
  return name.empty() || (name.size() == 7 && name.front() == '.');
}

// A crash between a temporary's creation and its rename leaves it behind under a name that no
// later save picks again: the next save takes away those old enough to belong to no save in
// progress. Only the user's own regular files; anything else is left as it is.
void remove_stale_temps(const std::filesystem::path& temp) {
  const auto folder = temp.parent_path();
  const std::string base = temp.filename().string();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name, base)) continue;
    struct stat status {};
    if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(status.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (now - modified >= kStaleTempAge) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::string describe(const std::error_code& error) {
  if (error == std::errc::invalid_argument) return "not a regular file";
  if (error == std::errc::too_many_symbolic_link_levels) return "a symbolic link is in its place";
  if (error == std::errc::file_too_large) return "larger than any file the app writes";
  return error.message();
}

std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder) {
  constexpr mode_t kPrivate = 0700;
  if (auto made = create_folders(folder, kPrivate); !made) return made;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat status {};
  int error = ::fstat(fd, &status) != 0 ? errno : 0;
  if (error == 0 && status.st_uid != ::geteuid()) error = EPERM;
  if (error == 0 && (status.st_mode & 07777) != kPrivate && ::fchmod(fd, kPrivate) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) return failure(error);
  return {};
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              Symlinks symlinks,
                                                              std::size_t limit) {
  const int no_follow = symlinks == Symlinks::kRefuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow);
  if (fd < 0) return failure(errno);
  struct stat status {};
  std::string bytes;
  int error = ::fstat(fd, &status) != 0 ? errno : (S_ISREG(status.st_mode) ? 0 : EINVAL);
  if (error == 0 && static_cast<std::uintmax_t>(status.st_size) > limit) error = EFBIG;
  char buffer[8192];
  // A file that grows while it is read is cut off one byte past the limit.
  while (error == 0) {
    const std::size_t room = limit + 1 - bytes.size();
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) error = EFBIG;
  }
  ::close(fd);
  if (error != 0) return failure(error);
  return bytes;
}

std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder,
                                                    mode_t mode) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const auto parent = folder.parent_path();
    if (parent.empty() || parent == folder) return failure(error);
    if (auto made = create_folders(parent, mode); !made) return made;
    if (::mkdir(folder.c_str(), mode) == 0) return {};
    error = errno;
  }
  if (error == EEXIST) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return failure(ENOTDIR);
  }
  return failure(error);
}

std::expected<void, std::error_code> save_file(const SavedFile& file,
                                               std::span<const std::byte> bytes) {
  std::expected<void, std::error_code> saved;
  bool clear_temp = false;
  bool written = false;
  std::filesystem::path temp = file.temp;
  if (const auto folder = file.target.parent_path(); !folder.empty()) {
    saved = create_folders(folder, file.folder_mode);
  }
  if (saved) {
    int fd = -1;
    int create_error = 0;
    if (file.unique_temp) {
      const std::string pattern = file.temp.string() + ".XXXXXX";
      std::string name = pattern;
      // mkstemp's own exclusive create: never through a link, never another save's file.
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      create_error = errno;  // before the path's allocation below
      // A failed create leaves some name in the pattern that was never made: the line names
      // the pattern.
      temp = fd >= 0 ? name : pattern;
      clear_temp = fd >= 0;
    } else {
      // O_NONBLOCK (in create_exclusively) so that a FIFO in the file's place cannot hang the
      // open.
      fd = create_exclusively(file.temp, file.mode);
      create_error = errno;
      clear_temp = true;  // whatever sits at the fixed name goes on failure
    }
    saved = fd < 0 ? failure(create_error) : write_new_file(fd, bytes, file.mode);
  }
  if (saved) {
    written = true;
    if (::rename(temp.c_str(), file.target.c_str()) != 0) saved = failure(errno);
  }
  if (saved) {
    // The new file is in place whatever this returns; reporting a failure now would tell the
    // caller that the old one was kept.
    sync_parent_folder(file.target);
    if (file.unique_temp) remove_stale_temps(file.temp);
    return saved;
  }
  // Whatever blocked the save or was left half written goes, so that the next save can work;
  // remove() unlinks a link itself and takes a folder only when it is empty.
  if (clear_temp && !(written && file.keep_temp_after_failed_rename)) ::remove(temp.c_str());
  diag::report(file.context, "cannot save " + file.target.string() + " through " + temp.string() +
                                 ": " + describe(saved.error()));
  return saved;
}

}  // namespace pelmoran::files

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace pelmoran::files {

// Creates the folder and every missing folder above it with `mode`; folders that exist keep
// theirs. An existing non-folder on the way is ENOTDIR.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder,
                                                    mode_t mode);

enum class Symlinks { kFollow, kRefuse };

// The whole content of a regular file. O_NONBLOCK keeps a FIFO in the file's place from hanging
// the open; it and every other file that is not a regular one then fail with EINVAL.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              Symlinks symlinks);

// Writes `path` (created or truncated, then given `mode`) and flushes it to disk. With
// Symlinks::kRefuse a symbolic link in the file's place fails the open (ELOOP).
std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::span<const std::byte> bytes,
                                                       mode_t mode, Symlinks symlinks);

// Flushes the folder that holds `file`, so that a rename into it survives a crash; best effort.
void sync_parent_folder(const std::filesystem::path& file);

// Replaces `target` so that a reader sees either the whole old file or the whole new one: writes
// `temp` (a sibling in the same folder, created or truncated, then given `mode`), flushes it to
// disk, renames it over `target` and flushes the folder. A failed write returns its error and
// may leave `temp` behind; a failed rename removes `temp`. Either way `target` is untouched.
std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& target,
                                                             const std::filesystem::path& temp,
                                                             std::span<const std::byte> bytes,
                                                             mode_t mode);

}  // namespace pelmoran::files

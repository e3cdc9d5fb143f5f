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

// An error of the functions below as a diagnostics line says it: EINVAL from a read or a
// write is a file that is not a regular one, ELOOP a link where none is followed.
std::string describe(const std::error_code& error);

// Creates the folder (and missing ones above it) as 0700, and makes one that exists 0700: what
// it holds is then the user's alone. Fails (EPERM) on a folder that another user owns.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

enum class Symlinks { kFollow, kRefuse };

// The whole content of a regular file. O_NONBLOCK keeps a FIFO in the file's place from hanging
// the open; it and every other file that is not a regular one then fail with EINVAL.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              Symlinks symlinks);

// Writes `path` and flushes it to disk; the file ends with `mode`. With Symlinks::kFollow the file
// is created or truncated, through a link in its place. With Symlinks::kRefuse it is created
// exclusively: a regular file in its place is removed first, a link fails (ELOOP), a folder
// (EISDIR) and anything else (EINVAL) as well.
std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::span<const std::byte> bytes,
                                                       mode_t mode, Symlinks symlinks);

// Flushes the folder that holds `file`, so that a rename into it survives a crash; best effort.
void sync_parent_folder(const std::filesystem::path& file);

// Replaces `target` so that a reader sees either the whole old file or the whole new one: writes
// `temp` (a sibling in the same folder, created exclusively as with Symlinks::kRefuse, then given
// `mode`), flushes it to disk, renames it over `target` and flushes the folder. A failed write
// returns its error and may leave `temp` behind; a failed rename removes `temp`. Either way
// `target` is untouched.
std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& target,
                                                             const std::filesystem::path& temp,
                                                             std::span<const std::byte> bytes,
                                                             mode_t mode);

}  // namespace pelmoran::files

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace pelmoran::files {

// Creates the folder and every missing folder above it with `mode`; folders that exist keep
// theirs. An existing non-folder on the way is ENOTDIR.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder,
                                                    mode_t mode);

// Replaces `target` so that a reader sees either the whole old file or the whole new one: writes
// `temp` (a sibling in the same folder, created or truncated, then given `mode`), flushes it to
// disk, renames it over `target` and flushes the folder. A failed write returns its error and
// may leave `temp` behind; a failed rename removes `temp`. Either way `target` is untouched.
std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& target,
                                                             const std::filesystem::path& temp,
                                                             std::span<const std::byte> bytes,
                                                             mode_t mode);

}  // namespace pelmoran::files

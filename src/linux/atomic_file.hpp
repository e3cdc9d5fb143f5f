#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmoran::files {

// Creates the folder and every missing folder above it with `mode`; folders that exist keep
// theirs. An existing non-folder on the way is ENOTDIR.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder,
                                                    mode_t mode);

// An error of the functions below as a diagnostics line says it: EINVAL from a read or a
// write is a file that is not a regular one, ELOOP a link where none is followed, EFBIG a file
// over its read limit.
std::string describe(const std::error_code& error);

// Creates the folder (and missing ones above it) as 0700, and makes one that exists 0700: what
// it holds is then the user's alone. Fails (EPERM) on a folder that another user owns.
std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

enum class Symlinks { kFollow, kRefuse };

// Read limits: each well above the largest file of its kind that the app writes, so that only a
// file that is not the app's can exceed it.
inline constexpr std::size_t kDocumentLimit = 1u << 20;  // settings, window state
inline constexpr std::size_t kStoreLimit = 256u << 10;   // sealed store files, manifests
inline constexpr std::size_t kKeyFileLimit = 16u << 10;  // the TPM key file

// The whole content of a regular file of at most `limit` bytes; a larger one fails with EFBIG
// and is never read whole. O_NONBLOCK keeps a FIFO in the file's place from hanging the open; it
// and every other file that is not a regular one then fail with EINVAL.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              Symlinks symlinks, std::size_t limit);

// One file that the app saves: where it goes, the sibling it is written through, its mode and
// that of the folders made for it, and the context its failures are reported under.
struct SavedFile {
  std::filesystem::path target;
  std::filesystem::path temp;
  mode_t mode = 0600;
  mode_t folder_mode = 0700;
  std::string_view context;
  // The store files' rule: a sibling written whole stays when only the rename failed; the next
  // save replaces it.
  bool keep_temp_after_failed_rename = false;
  // A temporary of its own per save, as mkstemp makes it: `temp`, a dot and six random
  // characters. Two processes that save one file (two logins sharing a home) then never meet at
  // one name. What a crash left under these names (and under `temp` itself) goes once it is old.
  bool unique_temp = false;
};

// How old a temporary must be before a later save takes it for a crash's leftover: far longer
// than any save in progress in another process takes.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// The one writer of every file the app saves. Creates missing folders, writes the temporary
// (`temp` created exclusively: a regular file left there is replaced, a link, FIFO or folder makes
// the save fail, nothing is written through it; or a unique name, see above), flushes it, renames
// it over `target` and flushes the folder, so that a reader sees the whole old file or the whole
// new one. On failure `target` is untouched, the temporary is removed (unless kept as asked
// above; at a fixed name whatever sits there: a link itself, never what it points at, a folder
// only when empty) so that the next save can succeed, and one line "cannot save TARGET through
// TEMP: WHY" is reported under the context.
std::expected<void, std::error_code> save_file(const SavedFile& file,
                                               std::span<const std::byte> bytes);

}  // namespace pelmoran::files

/*
 * Reads, saves and updates the settings document on disk, with one process-wide mutex serialising
 * every read and every read-modify-write. load_settings and update_settings both take
 * settings_lock() and go through load_unlocked. load_unlocked reads and decodes the file, and
 * moves an undecodable one to a ".bad" sibling; every outcome except a successful decode gives the
 * defaults. save_settings encodes the settings and hands the bytes to files::save_file with a
 * unique temporary beside the target. update_settings refuses to save after a load that could not
 * read an existing file, so the defaults never replace it.
 */
#include "linux/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"

namespace pelmoran::settings {
namespace {

// Owner-only modes: the folders created on the way are rwx for the owner and the file is rw; the
// tests check that no group or other bits are set.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Appends to the whole file name rather than replacing its extension, so "settings.json" gives
// "settings.json.bad" and "settings.json.tmp".
std::filesystem::path with_suffix(std::filesystem::path path, const char* suffix) {
  path += suffix;
  return path;
}

constexpr std::string_view kContext = "settings";

// Said once, not at every read: every reader meets the same file, for the same reason.
void report_unreadable(const std::filesystem::path& path, const std::error_code& error) {
  // Only a message that differs from the previous one is reported, so a different error for the
  // same path is said again. An alternation of A, B, A reports three lines.
  static std::mutex mutex;
  static std::string last;
  const std::string text = "cannot read " + path.string() + ": " + files::describe(error) +
                           "; the defaults are used and nothing is saved over it";
  {
    const std::lock_guard held(mutex);
    // The comparison and store happen under the lock; the report itself is made after the lock is
    // released.
    if (text == last) return;
    last = text;
  }
  diag::report(kContext, text);
}

// Declared ahead so that load_settings can call it before its definition further down.
Loaded load_unlocked(const std::filesystem::path& path);

}  // namespace

// When config_folder gives nothing, the bare relative name is returned, which resolves against the
// current folder.
std::filesystem::path settings_path() {
  const std::filesystem::path file = "settings.json";
  const auto folder = folders::config_folder();
  if (!folder) return file;
  return *folder / file;
}

// Only an unreadable file forbids saving. A file whose quarantine failed was read and held nothing
// decodable, so saving over it is allowed.
bool may_save(LoadStatus status) { return status != LoadStatus::kUnreadable; }

Loaded load_settings(const std::filesystem::path& path) {
  // A reader that moves a broken file aside must not move one that a writer has just put there.
  const std::lock_guard held(settings_lock());
  return load_unlocked(path);
}

namespace {

Loaded load_unlocked(const std::filesystem::path& path) {
  auto bytes = files::read_regular_file(path, files::Symlinks::kFollow, files::kDocumentLimit);
  if (!bytes) {
    const int error = bytes.error().value();
    // ENOTDIR counts as missing: a path component that is a file means no settings file can be
    // there. Every other error, including over the size limit or not a regular file, is reported
    // and treated as unreadable.
    if (error == ENOENT || error == ENOTDIR) return {Settings{}, LoadStatus::kMissing};
    report_unreadable(path, bytes.error());
    return {Settings{}, LoadStatus::kUnreadable};
  }
  if (auto decoded = decode_settings(*bytes)) return {std::move(*decoded), LoadStatus::kLoaded};
  // The older quarantine file is removed first and that result is ignored; whatever still stands
  // at the ".bad" name decides whether the rename below succeeds.
  const auto quarantine = with_suffix(path, ".bad");
  ::unlink(quarantine.c_str());
  if (::rename(path.c_str(), quarantine.c_str()) != 0) {
    // errno is captured immediately after the failed rename, before the string building below can
    // change it.
    const std::error_code error(errno, std::generic_category());
    diag::report(kContext, path.string() + " is not valid and could not be moved to " +
                               quarantine.string() + ": " + error.message() +
                               "; the defaults are used");
    return {Settings{}, LoadStatus::kQuarantineFailed};
  }
  diag::report(kContext, path.string() + " was not valid; moved to " + quarantine.string() +
                             " and the defaults are used");
  return {Settings{}, LoadStatus::kQuarantined};
}

}  // namespace

std::expected<void, std::error_code> save_settings(const std::filesystem::path& path,
                                                   const Settings& settings) {
  // With unique_temp set, the temporary is named from the ".tmp" path plus a generated suffix, so
  // concurrent saves do not share one temporary.
  const std::string text = encode_settings(settings);
  return files::save_file({.target = path,
                           .temp = with_suffix(path, ".tmp"),
                           .mode = kFileMode,
                           .folder_mode = kFolderMode,
                           .context = kContext,
                           .unique_temp = true},
                          std::as_bytes(std::span(text)));
}

std::mutex& settings_lock() {
  // A function-local static, constructed on first use and shared by every caller in the process.
  static std::mutex lock;
  return lock;
}

std::expected<void, UpdateError> update_settings(const std::filesystem::path& path,
                                                 const std::function<void(Settings&)>& change) {
  // The lock is held across the load, the change and the save, so two concurrent updates cannot
  // both start from the same document and lose one change. Because it is not recursive, `change`
  // calling load_settings here would deadlock.
  const std::lock_guard held(settings_lock());
  Loaded loaded = load_unlocked(path);
  // Saving now would put the defaults and this one change over a document that still exists.
  if (!may_save(loaded.status)) {
    diag::report(kContext, "not saved: " + path.string() + " exists but cannot be read");
    return std::unexpected(UpdateError{UpdateFailure::kNotLoaded, {}});
  }
  // Runs only after a load that may be saved over; on a refused load the callback is never called.
  change(loaded.settings);
  // The save's own error code is passed through so that callers can tell a full disk from a
  // missing folder.
  if (auto saved = save_settings(path, loaded.settings); !saved) {
    return std::unexpected(UpdateError{UpdateFailure::kSaveFailed, saved.error()});
  }
  return {};
}

}  // namespace pelmoran::settings

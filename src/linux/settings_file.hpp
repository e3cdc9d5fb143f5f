#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "settings/settings.hpp"

namespace pelmoran::settings {

// $XDG_CONFIG_HOME (when set and absolute) or $HOME/.config, then
// "com.pelmoran.desktop/settings.json"; plain "settings.json", in the current folder, when
// neither gives a folder.
std::filesystem::path settings_path();

enum class LoadStatus {
  kLoaded,            // the file as it was read
  kMissing,           // no file: the defaults
  kUnreadable,        // a file that could not be read: the defaults, and the file left alone
  kQuarantined,       // undecodable, moved to "settings.json.bad": the defaults
  kQuarantineFailed,  // undecodable and could not be moved aside: the defaults, the file in place
};

// False where saving would write the defaults over a document that could not be read.
bool may_save(LoadStatus status);

struct Loaded {
  Settings settings;
  LoadStatus status;
};

// Never fails: anything but a decodable file gives the defaults. An undecodable file is moved to
// the path with ".bad" appended, replacing an older one; one over the read limit is unreadable.
// Takes settings_lock() for the read.
Loaded load_settings(const std::filesystem::path& path);

// Writes the path with ".tmp" appended and renames it over the file, creating missing folders
// first. A failed save leaves the file as it was and says why in one line.
std::expected<void, std::error_code> save_settings(const std::filesystem::path& path,
                                                   const Settings& settings);

// Held for every read and every read-modify-write of the settings file, and for nothing else. Not
// recursive: never call load_settings or update_settings with it held.
std::mutex& settings_lock();

enum class UpdateFailure {
  kNotLoaded,   // the file exists but could not be read or moved aside; nothing was written
  kSaveFailed,  // the change could not be saved; the file is as it was
};

struct UpdateError {
  UpdateFailure failure;
  std::error_code error;  // the failed save's error; empty for kNotLoaded
};

// The one read-modify-write: under settings_lock(), loads, applies `change` and saves. `change`
// must not take the lock or update the settings itself.
std::expected<void, UpdateError> update_settings(const std::filesystem::path& path,
                                                 const std::function<void(Settings&)>& change);

}  // namespace pelmoran::settings

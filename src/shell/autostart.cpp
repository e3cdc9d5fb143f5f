#include "shell/autostart.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <span>

#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "shell/identity.hpp"
#include "shell/roles.hpp"

namespace pelmoran::autostart {
namespace {

// Whether this process may create files in `folder`, or in the nearest folder above it that
// exists; asked first, so that a user who may not write the machine-wide folder gets no line.
bool may_write(std::filesystem::path folder) {
  struct stat status {};
  while (::stat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT || !folder.has_relative_path()) return false;
    folder = folder.parent_path();
  }
  return S_ISDIR(status.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The desktop reads autostart entries as any other desktop entry: readable by all, as folders
// made for it are.
std::expected<void, std::error_code> write_entry(const std::filesystem::path& target,
                                                 const std::string& text) {
  auto temp = target;
  temp += ".tmp";
  return files::save_file({target, temp, 0644, 0755, "autostart"}, std::as_bytes(std::span(text)));
}

}  // namespace

std::string desktop_entry(const std::filesystem::path& program) {
  // Inside a quoted argument, '"', '`', '$' and '\' take a backslash; the file format then
  // doubles every backslash once more.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '\\') {
      quoted += "\\\\\\\\";  // one backslash: escaped for the quoting, then for the file
      continue;
    }
    if (c == '%') {
      quoted += "%%";  // a lone % would start a field code
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    quoted += c;
  }
  quoted += '"';
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += shell::kProductName;
  text += "\nComment=";
  text += shell::kDescription;
  text += "\nExec=" + quoted + ' ' + std::string(shell::kHiddenSwitch);
  text += "\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::filesystem::path system_entry_path() {
  return folders::first_config_dir() / "autostart" / kEntryName;
}

std::filesystem::path user_entry_path() {
  // Without HOME, a folder that only root may make: the same path at every start.
  return folders::config_home().value_or("/.config") / "autostart" / kEntryName;
}

std::expected<bool, std::error_code> is_enabled() {
  std::error_code error;
  for (const auto& path : {system_entry_path(), user_entry_path()}) {
    const bool exists = std::filesystem::exists(path, error);
    if (error) return std::unexpected(error);
    if (exists) return true;
  }
  return false;
}

std::expected<void, std::error_code> enable(const std::filesystem::path& program) {
  const std::string text = desktop_entry(program);
  const auto system = system_entry_path();
  if (may_write(system.parent_path()) && write_entry(system, text)) return {};
  return write_entry(user_entry_path(), text);
}

std::expected<void, std::error_code> disable() {
  std::error_code first_error;
  for (const auto& path : {system_entry_path(), user_entry_path()}) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && !first_error) first_error = error;
  }
  if (first_error) return std::unexpected(first_error);
  return {};
}

namespace {

enum class EntryState { kAbsent, kCurrent, kStale, kTurnedOff, kUnknown };

// The command of the [Desktop Entry] group as GLib reads it (blanks around '=' dropped, the
// file's escapes undone); empty when there is none.
std::string desktop_exec(GKeyFile* file) {
  gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
  std::string exec = value != nullptr ? value : "";
  g_free(value);
  return exec;
}

// The command of the entry that this program writes.
std::string desktop_exec(const std::string& text) {
  GKeyFile* file = g_key_file_new();
  std::string exec;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    exec = desktop_exec(file);
  }
  g_key_file_free(file);
  return exec;
}

// A boolean of the [Desktop Entry] group as GLib reads it: `absent` when the key is not there,
// none when its value is no boolean.
std::optional<bool> desktop_flag(GKeyFile* file, const char* key, bool absent) {
  if (!g_key_file_has_key(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr)) return absent;
  GError* error = nullptr;
  const bool value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error) != FALSE;
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  return value;
}

// An entry the desktop will not start was turned off by the user, in its own session settings
// (which write these keys) if not through our tray; it stays as they left it.
EntryState entry_state(const std::filesystem::path& path, std::string_view wanted_exec) {
  std::error_code error;
  const auto type = std::filesystem::symlink_status(path, error).type();
  if (type == std::filesystem::file_type::not_found) return EntryState::kAbsent;
  if (error) return EntryState::kUnknown;
  const auto text = files::read_regular_file(path, files::Symlinks::kRefuse, files::kStoreLimit);
  if (!text) return EntryState::kUnknown;
  // Read as the desktop reads it (GLib's key file: "1" is true, blanks around a value are
  // dropped), or an entry it leaves off would read as stale here and be turned on again. One it
  // cannot read is left as it is.
  GKeyFile* file = g_key_file_new();
  std::optional<bool> off;
  std::string exec;
  if (g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) {
    const auto hidden = desktop_flag(file, "Hidden", false);
    const auto enabled = desktop_flag(file, "X-GNOME-Autostart-enabled", true);
    if (hidden && enabled) off = *hidden || !*enabled;
    exec = desktop_exec(file);
  }
  g_key_file_free(file);
  if (!off) return EntryState::kUnknown;
  if (*off) return EntryState::kTurnedOff;
  return exec == wanted_exec ? EntryState::kCurrent : EntryState::kStale;
}

}  // namespace

std::expected<void, std::error_code> refresh(const std::filesystem::path& program) {
  const std::string text = desktop_entry(program);
  const std::string exec = desktop_exec(text);
  const auto system = system_entry_path();
  const auto user = user_entry_path();
  const EntryState user_state = entry_state(user, exec);
  std::expected<void, std::error_code> result;
  if (user_state == EntryState::kStale) result = write_entry(user, text);
  if (system == user || entry_state(system, exec) != EntryState::kStale) return result;
  // A machine's entry that only its owner may mend stays as it is: an entry of the user's in its
  // place would be one the user never asked for, and one the tray could not take away again.
  if (!may_write(system.parent_path())) return result;
  auto written = write_entry(system, text);
  return result ? written : result;
}

std::filesystem::path current_program() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string(shell::kPackageName);
  return std::string(self, static_cast<std::size_t>(n));
}

}  // namespace pelmoran::autostart

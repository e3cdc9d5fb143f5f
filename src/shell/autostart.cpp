#include "shell/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

std::filesystem::path current_program() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string(shell::kPackageName);
  return std::string(self, static_cast<std::size_t>(n));
}

}  // namespace pelmoran::autostart

/*
 * Finds the per-user data folder from the environment. XDG_DATA_HOME is used when it is absolute,
 * else HOME/.local/share, and the app's own subfolder is then appended.
 */
#include "lib/folders.hpp"

#include <cstdlib>

namespace pelmoran::files {

std::optional<std::filesystem::path> absolute_folder(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> local_data_folder() {
  // A relative XDG_DATA_HOME such as "data" gives nothing here, so HOME is tried next.
  std::optional<std::filesystem::path> data = absolute_folder("XDG_DATA_HOME");
  if (!data) {
    const auto home = absolute_folder("HOME");
    if (!home) return std::nullopt;
    data = *home / ".local" / "share";
  }
  return *data / "com.pelmoran.desktop";
}

}  // namespace pelmoran::files

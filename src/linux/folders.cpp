#include "linux/folders.hpp"

#include <cstdlib>

#include "shell/identity.hpp"

namespace pelmoran::folders {

std::optional<std::filesystem::path> absolute_folder(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

namespace {

std::optional<std::filesystem::path> base_folder(const char* variable, const char* under_home) {
  if (auto folder = absolute_folder(variable)) return *folder / shell::kIdentifier;
  if (auto home = absolute_folder("HOME")) return *home / under_home / shell::kIdentifier;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_folder() {
  return base_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_folder() {
  return base_folder("XDG_DATA_HOME", ".local/share");
}

}  // namespace pelmoran::folders

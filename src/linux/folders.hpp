#pragma once

#include <filesystem>
#include <optional>

// The per-user folders of the application, by the XDG base directory rules: a variable that is
// unset, empty or relative is ignored, and the fallback under $HOME is used instead.
namespace pelmoran::folders {

// The folder that an environment variable names, when it is absolute.
std::optional<std::filesystem::path> absolute_folder(const char* variable);

// $XDG_CONFIG_HOME (or ~/.config) joined with the identifier: settings and window state.
std::optional<std::filesystem::path> config_folder();

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier: the store files, the native
// host manifest and the TPM key file.
std::optional<std::filesystem::path> local_data_folder();

}  // namespace pelmoran::folders

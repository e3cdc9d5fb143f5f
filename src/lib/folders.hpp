#pragma once

#include <filesystem>
#include <optional>

namespace pelmoran::files {

// The folder that an environment variable names; a relative or empty value is ignored, as the
// XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_folder(const char* variable);

// $XDG_DATA_HOME (else $HOME/.local/share) joined with "com.pelmoran.desktop": where the
// sealed stores live. Nothing when neither variable gives an absolute folder.
std::optional<std::filesystem::path> local_data_folder();

}  // namespace pelmoran::files

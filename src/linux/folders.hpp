#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// The per-user folders of the application, by the XDG base directory rules: a variable that is
// unset, empty or relative is ignored, and the fallback under $HOME is used instead.
namespace pelmoran::folders {

// $XDG_CONFIG_HOME, or ~/.config: the browsers' folders and the user's autostart folder lie in it.
std::optional<std::filesystem::path> config_home();
// The first folder of $XDG_CONFIG_DIRS, or /etc/xdg: the machine-wide autostart folder's parent.
std::filesystem::path first_config_dir();

// config_home() joined with the identifier: settings and window state.
std::optional<std::filesystem::path> config_folder();

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier: the store files, the native
// host manifest and the TPM key file.
std::optional<std::filesystem::path> local_data_folder();

// The folder of the running program; empty when it cannot be read.
std::filesystem::path program_folder();

// The folders of the program's modules and of its helper programs, found from the program's
// folder as the install lays them out (and the build tree too); empty when the program's folder
// cannot be read.
std::filesystem::path module_folder();
std::filesystem::path helper_folder();

// The longest name bound as a socket under the runtime folder: WebKit's D-Bus proxies
// ("webkitgtk/a11y-proxy-XXXXXX", "webkitgtk/bus-proxy-XXXXXX") and the extension bridge's
// "pelmoran-desktop-ext-" with the uid.
std::size_t longest_runtime_socket_name(uid_t uid);

// Why the runtime folder that $XDG_RUNTIME_DIR names (`value`) cannot serve the sockets that the
// app and WebKit bind under it, or none: it must be absolute, a folder that `uid` owns and may
// write, and short enough that every socket path fits sun_path. Unset or empty is no fault:
// GLib then picks its own folder, and the bridge has none.
std::optional<std::string> unusable_runtime_folder(const char* value, uid_t uid);

}  // namespace pelmoran::folders

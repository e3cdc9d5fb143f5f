#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The native-messaging registration: the host manifest in the app's own "native-host" folder, and
// the same file in each browser's NativeMessagingHosts folder, where the browser looks for it.
namespace pelmoran::ext_host {

inline constexpr std::string_view kManifestFileName = "com.pelmoran.desktop.json";
inline constexpr std::string_view kNativeHostFolder = "native-host";
inline constexpr std::string_view kHostDescription =
    "Pelmoran desktop app: unlocks the Pelmoran extension with your phone";

std::filesystem::path native_host_manifest_path(const std::filesystem::path& local_data_folder);

// The manifest's exact bytes for the executable at `executable_path`.
std::string encode_manifest(std::string_view executable_path);

// Chrome, Edge and Chromium's manifest folders under $XDG_CONFIG_HOME (or ~/.config), in that
// order; none without either variable.
std::vector<std::filesystem::path> browser_manifest_folders();

// Writes the manifest for `executable_path` into the app's folder and then into each browser
// folder; a file that already holds these bytes is left untouched. When the app's own copy cannot
// be written the browsers' are not touched. Each failed write is reported in one line.
void register_native_host(const std::filesystem::path& local_data_folder,
                          std::string_view executable_path,
                          std::span<const std::filesystem::path> browser_folders);
// The same for this executable and this user's browsers: the body of "pelmoran-ext-register".
void register_native_host(const std::filesystem::path& local_data_folder);

// Removes the browsers' manifests, then the app's, then its "native-host" folder when empty.
void unregister_native_host(const std::filesystem::path& local_data_folder,
                            std::span<const std::filesystem::path> browser_folders);
void unregister_native_host(const std::filesystem::path& local_data_folder);

}  // namespace pelmoran::ext_host

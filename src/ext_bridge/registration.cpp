/*
 * Builds the native-messaging host manifest as JSON text with a fixed layout. It writes the
 * manifest into the app's own folder, then into each given browser folder, and skips any file
 * whose bytes already match. The app's copy is written first and acts as a gate: if that write
 * fails, no browser folder is touched. Unregistering removes the browser copies, then the app's
 * copy, then the app's folder only if it is empty. The one-argument overloads take the executable
 * path from /proc/self/exe and the browser folders from the config home.
 */
#include "ext_bridge/registration.hpp"

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <system_error>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "shell/identity.hpp"
#include "shell/roles.hpp"
#include "text/utf8.hpp"

namespace pelmoran::ext_host {
namespace {

namespace fs = std::filesystem;

// Subfolders of the config home, one per browser, in the order their copies are written and
// removed.
constexpr const char* kBrowserFolders[] = {
    "google-chrome/NativeMessagingHosts",
    "microsoft-edge/NativeMessagingHosts",
    "chromium/NativeMessagingHosts",
};

// Renders one value as a JSON string literal through the JSON writer, so quotes, backslashes and
// control bytes are escaped.
std::string json_string(std::string_view text) {
  return json::write_compact(json::Json(std::string(text)));
}

// readlink adds no terminator, so the returned count is the length. A count that fills the whole
// buffer may be a truncated path, so that case and a failed read both give nullopt.
std::optional<std::string> own_executable_path() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(n));
}

// Replaces the file unless it already holds exactly `bytes`. True when it holds them now. The
// browser runs as this user and reads the manifest like any other of its folder: 0644.
bool write_if_changed(const fs::path& file, std::string_view bytes) {
  // A file that already holds exactly these bytes counts as written and is not touched, so its
  // inode stays the same.
  if (const auto old = files::read_regular_file(file, files::Symlinks::kRefuse, files::kStoreLimit);
      old && *old == bytes) {
    return true;
  }
  // The temporary sibling is the target name plus .tmp, for example the manifest name with .tmp
  // after its .json.
  fs::path temp = file;
  temp += ".tmp";
  const auto data = std::as_bytes(std::span(bytes.data(), bytes.size()));
  // Only whether the save succeeded is kept; the error value is dropped.
  return files::save_file({file, temp, 0644, 0700, "native messaging"}, data).has_value();
}

}  // namespace

// For a data folder D this gives D/native-host/ followed by the manifest file name.
fs::path native_host_manifest_path(const fs::path& local_data_folder) {
  return local_data_folder / kNativeHostFolder / kManifestFileName;
}

// Keys, indentation and the end with no final newline are fixed by this hand-built text; only the
// values pass through json_string. The path is first made valid UTF-8, so a stray 0xff byte
// becomes U+FFFD before it is escaped.
std::string encode_manifest(std::string_view executable_path) {
  std::string out = "{\n  \"allowed_origins\": [\n";
  // Exactly two origins are written, the first two entries of kExtensionOrigins.
  out += "    " + json_string(shell::kExtensionOrigins[0]) + ",\n";
  out += "    " + json_string(shell::kExtensionOrigins[1]) + "\n";
  out += "  ],\n";
  out += "  \"description\": " + json_string(kHostDescription) + ",\n";
  out += "  \"name\": " + json_string(shell::kIdentifier) + ",\n";
  out += "  \"path\": " + json_string(text::utf8_lossy(executable_path)) + ",\n";
  out += "  \"type\": \"stdio\"\n}";
  return out;
}

std::vector<fs::path> browser_manifest_folders() {
  const auto config = folders::config_home();
  std::vector<fs::path> out;
  // With no config home the list is empty, so registering writes only the app's copy and
  // unregistering removes only that copy.
  if (!config) return out;
  for (const char* folder : kBrowserFolders) out.push_back(*config / folder);
  return out;
}

void register_native_host(const fs::path& local_data_folder, std::string_view executable_path,
                          std::span<const fs::path> browser_folders) {
  // Encoded once, so every copy is compared against, and written from, the same bytes.
  const std::string manifest = encode_manifest(executable_path);
  if (!write_if_changed(native_host_manifest_path(local_data_folder), manifest)) return;
  // Browser copies are independent: a failed write in one folder does not stop the rest.
  for (const auto& folder : browser_folders) {
    (void)write_if_changed(folder / kManifestFileName, manifest);
  }
}

void register_native_host(const fs::path& local_data_folder) {
  const auto executable = own_executable_path();
  // Without a readable own path nothing is written anywhere.
  if (!executable) return;
  register_native_host(local_data_folder, *executable, browser_manifest_folders());
}

void unregister_native_host(const fs::path& local_data_folder,
                            std::span<const fs::path> browser_folders) {
  // Removal errors, including a file that is already gone, are ignored so that every later step
  // still runs.
  std::error_code ignored;
  for (const auto& folder : browser_folders) fs::remove(folder / kManifestFileName, ignored);
  const fs::path manifest = native_host_manifest_path(local_data_folder);
  fs::remove(manifest, ignored);
  // Only an empty folder goes; anything else put there stays with it.
  ::rmdir(manifest.parent_path().c_str());
}

void unregister_native_host(const fs::path& local_data_folder) {
  unregister_native_host(local_data_folder, browser_manifest_folders());
}

}  // namespace pelmoran::ext_host

#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The compiled-in configuration: the setup page's files, the policy they are served under and the
// default window icon. Built once on its own thread, read-only afterwards.
namespace pelmoran::tray {

struct Asset {
  std::string content_type;
  std::string bytes;  // decompressed
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH", then optionally "-" and a pre-release and "+" and build metadata; numbers
// without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default window and tray icon. In the build tree it is a file beside the program; installed,
// it is the theme icon named after the identifier, in the hicolor theme of the program's own
// prefix. All empty when neither is there: the program then has no icon.
struct DefaultIcon {
  std::string file;
  std::string name;
  std::string theme_folder;  // the prefix's "share/icons", which the desktop may not search
};

// Where the icon of a program in `program_folder` (folders::program_folder) is.
DefaultIcon find_default_icon(const std::filesystem::path& program_folder);

struct AppContext {
  std::map<std::string, Asset, std::less<>> assets;  // by path, "/index.html" and so on
  // The page policy completed with the hashes of the set's scripts.
  std::string content_security_policy;
  DefaultIcon icon;
  PackageInfo package;
};

// The policy as configured, before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'none'; "
    "img-src 'self'";

// Decompresses the embedded files and completes the policy. Fails only on a file that does not
// decompress, which a build cannot produce.
std::expected<AppContext, std::string> create_generated_context();

}  // namespace pelmoran::tray

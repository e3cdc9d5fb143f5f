#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

// The compiled-in configuration: the setup page's files, the policy they are served under and the
// default window icon. Built once on its own thread, read-only afterwards.
namespace pelmoran::tray {

struct Asset {
  std::string content_type;
  std::string bytes;  // decompressed
};

struct AppContext {
  std::map<std::string, Asset, std::less<>> assets;  // by path, "/index.html" and so on
  // The page policy completed with the hashes of the set's scripts.
  std::string content_security_policy;
  std::string icon_path;  // empty when the program has no icon
};

// The policy as configured, before the script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'none'; "
    "img-src 'self'";

// Decompresses the embedded files and completes the policy. Fails only on a file that does not
// decompress, which a build cannot produce.
std::expected<AppContext, std::string> create_generated_context();

}  // namespace pelmoran::tray

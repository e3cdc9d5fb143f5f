#include "address/address.hpp"

#include <cstdio>
#include <cstdlib>

#include "text/utf8.hpp"

namespace pelmoran::address {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // Covers more than ASCII, so a pasted no-break space (U+00A0) or ideographic space (U+3000)
  // around the address is trimmed instead of reaching the parser.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Works on decoded code points because several White_Space characters take more than one byte in
// UTF-8; the kept middle is re-encoded one code point at a time.
std::string trim(std::string_view text) {
  const std::u32string all = text::decode_utf8_lossy(text);
  std::size_t begin = 0;
  std::size_t end = all.size();
  while (begin < end && is_white_space(all[begin])) ++begin;
  while (end > begin && is_white_space(all[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) text::append_utf8(out, all[i]);
  return out;
}

// The slash after the prefix is required, so "/application" and "/sendx" do not count, while
// "/app" alone does.
bool is_app_path(std::string_view path) { return path == "/app" || path.starts_with("/app/"); }
bool is_send_path(std::string_view path) { return path == "/send" || path.starts_with("/send/"); }

}  // namespace

std::string_view to_string(AddressError error) {
  switch (error) {
    case AddressError::kEmpty:
      return "empty";
    case AddressError::kNotHttps:
      return "not_https";
    case AddressError::kMalformed:
      return "malformed";
    case AddressError::kExtraParts:
      return "extra_parts";
  }
  // Reached only for a value outside the four enumerators; it falls back to the most general code.
  return "malformed";
}

std::expected<url::Url, AddressError> check_vault_address(std::string_view text) {
  std::string address = trim(text);
  if (address.empty()) return std::unexpected(AddressError::kEmpty);
  // A bare host (with or without port and path) is meant as an https address.
  if (address.find("://") == std::string::npos) address.insert(0, "https://");
  auto url = url::parse(address);
  if (!url) return std::unexpected(AddressError::kMalformed);
  if (url->scheme != "https") return std::unexpected(AddressError::kNotHttps);
  if (!url->host || url->host->serialize().empty()) {
    return std::unexpected(AddressError::kMalformed);
  }
  // A present but empty query or fragment, as in "vault.example/?", is refused too.
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return std::unexpected(AddressError::kExtraParts);
  }
  // The parser has already resolved dot segments, so "/x/../app" arrives as "/app"; a doubled
  // slash or any other segment is refused.
  const std::string path = url->pathname();
  if (path != "/" && path != "/app" && path != "/app/") {
    return std::unexpected(AddressError::kExtraParts);
  }
  // One empty segment serializes as "/", so "vault.example/app/" and "vault.example" yield the
  // same URL.
  url->path = {std::string()};
  return std::move(*url);
}

std::string vault_origin(const url::Url& vault_url) { return vault_url.origin(); }

// Resolving against the vault URL keeps its scheme, host and port; a parse failure is treated as
// impossible and ends the process.
url::Url app_url(const url::Url& vault_url) {
  auto app = url::parse("/app/", &vault_url);
  if (!app) {
    std::fputs("valid app path\n", stderr);
    std::abort();
  }
  return std::move(*app);
}

NavigationVerdict classify_navigation(const url::Url& vault_url, const url::Url& target) {
  if (target.scheme == "mailto") return NavigationVerdict::kOpenExternally;
  if (target.scheme != "http" && target.scheme != "https") return NavigationVerdict::kBlock;
  if (target.origin() != vault_origin(vault_url)) return NavigationVerdict::kOpenExternally;
  const std::string path = target.pathname();
  if (is_app_path(path) || is_send_path(path)) return NavigationVerdict::kAllow;
  return NavigationVerdict::kOpenExternally;
}

}  // namespace pelmoran::address

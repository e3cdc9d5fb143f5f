/*
 * Builds the read-only application context from data compiled into the program. Each embedded page
 * file is Brotli-decompressed into an asset map keyed by URL path, and the SHA-256 of each script
 * is folded into the content security policy. The default icon is looked up beside or above the
 * program's folder, and the compiled-in version string is parsed for the package info. A
 * decompression or version failure makes the whole context an error message.
 */
#include "shell/app_context.hpp"

#include <brotli/decode.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "linux/folders.hpp"
#include "shell/identity.hpp"

extern const std::uint8_t kAssetIndexHtml[];
extern const std::size_t kAssetIndexHtml_size;
extern const std::uint8_t kAssetScript[];
extern const std::size_t kAssetScript_size;
extern const std::uint8_t kAssetStyle[];
extern const std::size_t kAssetStyle_size;

namespace pelmoran::tray {
namespace {

// Streams the whole input through one decoder, 16 KiB of output per pass, looping while the
// decoder asks for more output room. A truncated or corrupt stream ends the loop with another
// result and yields the error. For example, 40,000 decompressed bytes take three passes: 16384,
// 16384 and 7232.
std::expected<std::string, std::string> decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("brotli: out of memory");
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("brotli: corrupt asset");
  return out;
}

// A policy source expression, single quotes included, that admits exactly this script text.
std::string script_hash(std::string_view script) {
  const auto digest = crypto::sha256({crypto::as_bytes(script)});
  return "'sha256-" + codec::base64_encode(digest) + "'";
}

std::optional<unsigned> version_number(std::string_view digits) {
  // At most nine digits keeps the value below 10^9, which fits an unsigned. A leading zero is
  // refused unless the number is just "0", so "07" fails while "0" and "10" pass.
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool valid_identifiers(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The front check means a '.' never sits at index 0 here, so looking one back stays in range.
    // Two dots in a row would be an empty identifier.
    if (c == '.' && text[i - 1] == '.') return false;
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is cut at the first '+' before the pre-release is looked for, so hyphens inside
  // it stay in the build: "1.2.3-rc.1+b-2" gives build "b-2", pre-release "rc.1", then 1, 2, 3.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!valid_identifiers(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto minus = text.find('-'); minus != std::string_view::npos) {
    version.pre_release = text.substr(minus + 1);
    if (!valid_identifiers(version.pre_release)) return std::nullopt;
    text = text.substr(0, minus);
  }
  unsigned* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

DefaultIcon find_default_icon(const std::filesystem::path& program_folder) {
  std::error_code ignored;
  if (program_folder.empty()) return {};
  const auto beside = program_folder / "icons" / "128x128.png";
  if (std::filesystem::is_regular_file(beside, ignored)) return {beside.string(), {}, {}};
  // Installed, the program folder's parent is the prefix; its share/icons is the theme root
  // searched for the identifier's icon.
  const auto themes = program_folder.parent_path() / "share" / "icons";
  const auto installed =
      themes / "hicolor" / "256x256" / "apps" / (std::string(shell::kIdentifier) + ".png");
  if (!std::filesystem::is_regular_file(installed, ignored)) return {};
  return {{}, std::string(shell::kIdentifier), themes.string()};
}

std::expected<AppContext, std::string> create_generated_context() {
  struct Embedded {
    const char* path;
    const char* content_type;
    const std::uint8_t* data;
    std::size_t size;
  };
  const Embedded embedded[] = {
      {"/index.html", "text/html; charset=utf-8", kAssetIndexHtml, kAssetIndexHtml_size},
      {"/assets/index-D8d2ojTO.js", "text/javascript; charset=utf-8", kAssetScript,
       kAssetScript_size},
      {"/assets/index-1o6Z_L1f.css", "text/css; charset=utf-8", kAssetStyle, kAssetStyle_size},
  };
  AppContext context;
  std::string hashes;
  for (const auto& e : embedded) {
    auto bytes = decompress(e.data, e.size);
    if (!bytes) return std::unexpected(bytes.error());
    // Each hash gets a leading space, so every script becomes its own source after 'self'.
    if (std::string_view(e.path).ends_with(".js")) hashes += ' ' + script_hash(*bytes);
    context.assets.emplace(e.path, Asset{e.content_type, std::move(*bytes)});
  }
  context.content_security_policy = kContentSecurityPolicy;
  const std::string_view script_src = "script-src 'self'";
  // The hashes are spliced in right after "script-src 'self'", giving "script-src 'self'
  // 'sha256-…'; connect-src …". This relies on the configured policy containing that text.
  context.content_security_policy.insert(
      context.content_security_policy.find(script_src) + script_src.size(), hashes);
  context.icon = find_default_icon(folders::program_folder());
  const auto version = parse_semantic_version(shell::kVersion);
  // An unparsable compiled-in version fails the whole context, so a returned context always holds
  // a parsed version.
  if (!version) return std::unexpected("the version is not a semantic version");
  context.package = {std::string(shell::kProductName), *version, std::string(shell::kAuthors),
                     std::string(shell::kDescription), std::string(shell::kPackageName)};
  return context;
}

}  // namespace pelmoran::tray

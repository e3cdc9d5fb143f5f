/*
 * Builds the AppContext from three brotli-compressed files linked into the program. Each file is
 * decompressed into the asset map under its served path and content type, and the SHA-256 of each
 * ".js" file is added to the policy's script-src list. The icon beside the executable is then
 * looked up. A single file that fails to decompress fails the whole build.
 */
#include "tray/app_context.hpp"

#include <brotli/decode.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"

extern const std::uint8_t kAssetIndexHtml[];
extern const std::size_t kAssetIndexHtml_size;
extern const std::uint8_t kAssetScript[];
extern const std::size_t kAssetScript_size;
extern const std::uint8_t kAssetStyle[];
extern const std::size_t kAssetStyle_size;

namespace pelmoran::tray {
namespace {

// Streams the whole input through one decoder in 16 KiB rounds and loops while the decoder asks
// for more output room, so a file of any size ends up in `out`. Input that stops before the stream
// ends gives NEEDS_MORE_INPUT, which ends the loop and is reported as corrupt, as is any decoder
// error.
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
    // Appends only what this round wrote: buffer size minus the room left, so 16384 for a full
    // round.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("brotli: corrupt asset");
  return out;
}

// Quotes the base64 digest with the sha256- prefix, the form a policy source expression takes, so
// the policy admits exactly these script bytes.
std::string script_hash(std::string_view script) {
  const auto digest = crypto::sha256({crypto::as_bytes(script)});
  return "'sha256-" + codec::base64_encode(digest) + "'";
}

// The icon ships beside the executable; without it the program simply has none.
std::string find_icon() {
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte is held back and the length comes from n; a failed
  // or empty read means no icon.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  const auto path =
      std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() /
      "icons" / "128x128.png";
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored) ? path.string() : std::string();
}

}  // namespace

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
    // Only scripts are hashed; each hash is preceded by a space so they join as a space-separated
    // list.
    if (std::string_view(e.path).ends_with(".js")) hashes += ' ' + script_hash(*bytes);
    context.assets.emplace(e.path, Asset{e.content_type, std::move(*bytes)});
  }
  context.content_security_policy = kContentSecurityPolicy;
  const std::string_view script_src = "script-src 'self'";
  // Inserts the hashes right after "script-src 'self'", so the shown constant becomes "...;
  // script-src 'self' 'sha256-...'; connect-src 'none'; ...".
  context.content_security_policy.insert(
      context.content_security_policy.find(script_src) + script_src.size(), hashes);
  context.icon_path = find_icon();
  return context;
}

}  // namespace pelmoran::tray

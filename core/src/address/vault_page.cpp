#include "address/vault_page.hpp"

#include <cstddef>
#include <cstdint>

namespace pelmoran::address {
namespace {

constexpr std::string_view kTitleMarker = "<title>Pelmoran</title>";
constexpr std::string_view kMetaStart = "<meta";
constexpr std::string_view kNameAttribute = R"(name="application-name")";
constexpr std::string_view kContentAttribute = R"(content="Pelmoran")";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool names_html(std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.contains("text/html");
}

bool has_vault_meta(std::string_view text) {
  std::size_t start = text.find(kMetaStart);
  while (start != std::string_view::npos) {
    start += kMetaStart.size();
    const std::size_t next = text.find(kMetaStart, start);
    std::string_view piece =
        text.substr(start, next == std::string_view::npos ? text.npos : next - start);
    piece = piece.substr(0, piece.find('>'));
    if (piece.contains(kNameAttribute) && piece.contains(kContentAttribute)) return true;
    start = next;
  }
  return false;
}

}  // namespace

bool is_vault_page(int status, std::optional<std::string_view> content_type,
                   std::string_view text) {
  if (status != 200 || !content_type || !names_html(*content_type)) return false;
  return text.contains(kTitleMarker) || has_vault_meta(text);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t needed = 0;
    // Bounds of the first continuation byte; they rule out overlongs, surrogates and code
    // points above U+10FFFF at the earliest byte that shows them.
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < bytes.size()) {
      const auto next = static_cast<std::uint8_t>(bytes[i + 1 + seen]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, needed + 1));
    } else {
      // The byte that broke the sequence starts afresh on the next turn.
      out += kReplacement;
    }
    i += seen + 1;
  }
  return out;
}

}  // namespace pelmoran::address

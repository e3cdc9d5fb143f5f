/*
 * Decides whether a response is the vault's own page: status 200, a content type mentioning
 * text/html in any letter case, and a body holding the exact title marker or a meta tag naming the
 * application.
 */
#include "address/vault_page.hpp"

#include <cstddef>
#include <cstdint>

namespace pelmoran::address {
namespace {

constexpr std::string_view kTitleMarker = "<title>Pelmoran</title>";
constexpr std::string_view kMetaStart = "<meta";
constexpr std::string_view kNameAttribute = R"(name="application-name")";
constexpr std::string_view kContentAttribute = R"(content="Pelmoran")";

bool names_html(std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.contains("text/html");
}

// Each "<meta" opens a piece ending at the next "<meta" and then at the first '>', so both
// attributes must sit in one tag, in either order, written exactly with double quotes.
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
  // A missing content type is refused rather than guessed from the body.
  if (status != 200 || !content_type || !names_html(*content_type)) return false;
  return text.contains(kTitleMarker) || has_vault_meta(text);
}

}  // namespace pelmoran::address

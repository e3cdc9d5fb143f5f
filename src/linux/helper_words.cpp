// The words of a helper's reply, apart from its start so that a helper links only these.
#include <optional>
#include <string>
#include <string_view>

#include "linux/helper_process.hpp"
#include "text/utf8.hpp"

namespace pelmoran::helper {
namespace {

// A line end or a terminal's control character (C0, DEL or C1) would reach the app's line.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string printable_words(std::string_view words, std::size_t limit, std::string_view otherwise) {
  std::string text;
  for (const char32_t c : text::decode_utf8_lossy(words)) {
    text::append_utf8(text, control(c) ? U' ' : c);
  }
  if (text.size() > limit) {
    std::size_t end = limit;
    // Back to the first byte of the sequence that the limit would cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
  }
  if (text.find_first_not_of(' ') == std::string::npos) return std::string(otherwise);
  return text;
}

std::optional<std::string_view> reply_line(std::string_view received, std::size_t limit) {
  if (received.size() > limit || !received.ends_with('\n')) return std::nullopt;
  received.remove_suffix(1);
  return received;
}

std::optional<std::string_view> words_after(std::string_view line, std::string_view prefix,
                                            std::size_t limit) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  if (line.empty() || line.size() > limit || !text::is_valid_utf8(line)) return std::nullopt;
  for (const char32_t c : text::decode_utf8_lossy(line)) {
    if (control(c)) return std::nullopt;
  }
  return line;
}

}  // namespace pelmoran::helper

// The words of a helper's reply, apart from its start so that a helper links only these.
#include <string>
#include <string_view>

#include "linux/helper_process.hpp"
#include "text/utf8.hpp"

namespace pelmoran::helper {
namespace {

// A line end or a terminal's control character (C0, DEL or C1) would reach the app's line.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string printable_words(std::string_view words, std::size_t limit) {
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
  return text;
}

bool are_printable_words(std::string_view words, std::size_t limit) {
  if (words.size() > limit || !text::is_valid_utf8(words)) return false;
  for (const char32_t c : text::decode_utf8_lossy(words)) {
    if (control(c)) return false;
  }
  return true;
}

}  // namespace pelmoran::helper

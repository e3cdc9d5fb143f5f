#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmoran::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of decoding at the start of `rest`, which is not empty: a well-formed sequence
// (Unicode's table of them: no overlong forms, no surrogates, nothing beyond U+10FFFF) with its
// code point, or else the maximal ill-formed part, the longest start of a sequence there (at least
// one byte), for which a lossy decoder writes one U+FFFD.
struct Utf8Step {
  std::size_t length = 0;
  bool valid = false;
  char32_t code_point = kReplacement;
};
Utf8Step next_utf8(std::string_view rest);

// The length of the well-formed sequence at the start of `rest`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view rest);
bool is_valid_utf8(std::string_view text);

// UTF-8 decoding as the WHATWG Encoding Standard does it: each maximal invalid subpart becomes
// one U+FFFD and decoding goes on; a byte-order mark is kept as a character.
std::u32string decode_utf8_lossy(std::string_view bytes);

// The same, re-encoded: valid UTF-8 whatever the input.
std::string utf8_lossy(std::string_view bytes);

// Any string of chars: std::string, or a wiping one for text that carries secrets.
template <class String>
void append_utf8(String& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace pelmoran::text

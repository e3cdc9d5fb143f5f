#pragma once

#include <string>
#include <string_view>

namespace pelmoran::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// UTF-8 decoding as the WHATWG Encoding Standard does it: each maximal invalid subpart becomes
// one U+FFFD and decoding goes on; a byte-order mark is kept as a character.
std::u32string decode_utf8_lossy(std::string_view bytes);

// The same, re-encoded: valid UTF-8 whatever the input.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace pelmoran::text

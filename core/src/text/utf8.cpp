/*
 * Decodes UTF-8 one sequence at a time with next_utf8, and every other function here loops over
 * it. The strict check stops at the first ill-formed step, the lossy decoder appends each step's
 * code point (U+FFFD for an ill-formed one), and utf8_lossy re-encodes that result with
 * append_utf8. Each step consumes at least one byte, so every loop ends.
 */
#include "text/utf8.hpp"

namespace pelmoran::text {

Utf8Step next_utf8(std::string_view rest) {
  // rest must not be empty; each caller here checks that before calling.
  const auto lead = static_cast<unsigned char>(rest[0]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t expected = 0;
  char32_t code_point = 0;
  // The second byte's range; every later one is 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    code_point = lead & 0x0F;
    // E0 must be followed by A0 or more to exclude overlong forms, and ED by at most 9F to exclude
    // surrogates; F0 and F4 bound the four-byte range the same way.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, kReplacement};
  }
  std::size_t length = 1;
  while (length < expected && length < rest.size()) {
    const auto byte = static_cast<unsigned char>(rest[length]);
    // A byte out of range is not consumed and starts the next step: F0 9F 98 41 gives length 3,
    // invalid, and then 41 decodes alone.
    if (byte < (length == 1 ? low : 0x80) || byte > (length == 1 ? high : 0xBF)) break;
    // For E2 82 AC the value goes 2, then 0x82, then 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
    ++length;
  }
  if (length < expected) return {length, false, kReplacement};
  return {length, true, code_point};
}

std::size_t utf8_sequence_length(std::string_view rest) {
  if (rest.empty()) return 0;
  const Utf8Step step = next_utf8(rest);
  return step.valid ? step.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = next_utf8(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8(bytes);
    out += step.code_point;
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char32_t c : decode_utf8_lossy(bytes)) append_utf8(out, c);
  return out;
}

}  // namespace pelmoran::text

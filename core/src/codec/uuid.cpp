/*
 * Makes random version-4 UUIDs, prints a UUID in hyphenated lower-case form, and parses four text
 * forms. parse_uuid picks the form by total length, checks and strips any wrapper, and hands the
 * remaining 32 or 36 characters to parse_digits, which checks the hyphen positions itself.
 */
#include "codec/uuid.hpp"

namespace pelmoran::codec {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` is 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23.
std::expected<Uuid, CodecError> parse_digits(std::string_view text) {
  Uuid uuid;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphen positions are checked only in a 36-character text; in a 32-character text every
    // character must be a digit.
    if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::unexpected(CodecError::kBadCharacter);
      continue;
    }
    const int v = hex_digit(text[i]);
    if (v < 0) return std::unexpected(CodecError::kBadCharacter);
    // Two digits fill each byte, high digit first: "ab" makes the byte 0x0a, then 0x0a << 4 | 0x0b
    // = 0xab.
    uuid.bytes[digits / 2] = static_cast<std::uint8_t>(uuid.bytes[digits / 2] << 4 | v);
    ++digits;
  }
  return uuid;
}

}  // namespace

Uuid new_uuid_v4(Random& random) {
  Uuid uuid;
  random.fill(uuid.bytes);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, so all-0xff input gives
  // 0x4f and 0xbf.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

std::string to_string(const Uuid& uuid) {
  const std::string hex = hex_encode(uuid.bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::expected<Uuid, CodecError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text);
    case 36:
      return parse_digits(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(CodecError::kBadCharacter);
      }
      // The 36 characters between the braces, which must then be in the hyphenated form.
      return parse_digits(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrn)) return std::unexpected(CodecError::kBadCharacter);
      return parse_digits(text.substr(kUrn.size()));
    default:
      return std::unexpected(CodecError::kBadLength);
  }
}

}  // namespace pelmoran::codec

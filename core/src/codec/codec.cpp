#include "codec/codec.hpp"

#include <sodium.h>

namespace pelmoran::codec {
namespace {

// libsodium reads and writes the characters in constant time, so that a key's text leaks nothing
// through its timing. What it leaves to us: the padding of the standard form, which is parsed
// here so that a misplaced '=' is told from a foreign character, and the kind of each fault.
constexpr int kStandard = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
constexpr int kUrl = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
  // The length that libsodium asks for counts a terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();
  return out;
}

// `text` holds no padding here; a final group of 2 or 3 characters carries 1 or 2 bytes.
std::expected<std::size_t, CodecError> unpadded_size(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(CodecError::kBadLength);
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

std::expected<void, CodecError> decode_unpadded(std::string_view text, int variant,
                                                std::span<std::uint8_t> out) {
  const auto size = unpadded_size(text);
  if (!size) return std::unexpected(size.error());
  // A buffer of another size would be left partly unset, or would cut the text short.
  if (*size != out.size()) return std::unexpected(CodecError::kBadLength);
  if (text.empty()) return {};
  // libsodium 1.0.18 reads each character as a signed char, and its comparisons then take every
  // byte above 0x7F for a character of the alphabet: it is given only the text before the first
  // such byte, which is refused as any other foreign character is. A text without one, as every
  // key's is, takes no branch on its bytes here.
  unsigned high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c) & 0x80u;
  std::size_t ascii = text.size();
  if (high != 0) {
    ascii = 0;
    while ((static_cast<unsigned char>(text[ascii]) & 0x80u) == 0) ++ascii;
  }
  std::size_t written = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at the first character outside the alphabet and says where.
  const int status = sodium_base642bin(out.data(), out.size(), text.data(), ascii, nullptr,
                                       &written, &end, variant);
  if (end != text.data() + ascii) {
    return std::unexpected(*end == '=' ? CodecError::kBadPadding : CodecError::kBadCharacter);
  }
  if (ascii != text.size()) return std::unexpected(CodecError::kBadCharacter);
  // Every character was in the alphabet and the length fits: only unused bits that are not zero
  // are left to refuse.
  if (status != 0 || written != out.size()) return std::unexpected(CodecError::kNonCanonical);
  return {};
}

// Splits off the padding of a standard text and checks that it is exactly what the encoder
// writes for the final group.
std::expected<std::string_view, CodecError> strip_padding(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(CodecError::kBadLength);
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (!body.empty() && body.back() == '=') return std::unexpected(CodecError::kBadPadding);
  return body;
}

}  // namespace

std::string_view to_string(CodecError error) {
  switch (error) {
    case CodecError::kBadLength:
      return "bad length";
    case CodecError::kBadCharacter:
      return "bad character";
    case CodecError::kBadPadding:
      return "bad padding";
    case CodecError::kNonCanonical:
      return "non-zero trailing bits";
  }
  return "unknown";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl); }

std::expected<std::size_t, CodecError> base64_decoded_size(std::string_view text) {
  const auto body = strip_padding(text);
  if (!body) return std::unexpected(body.error());
  return unpadded_size(*body);
}

std::expected<void, CodecError> base64_decode_into(std::string_view text,
                                                   std::span<std::uint8_t> out) {
  const auto body = strip_padding(text);
  if (!body) return std::unexpected(body.error());
  return decode_unpadded(*body, kStandard, out);
}

std::expected<std::size_t, CodecError> base64url_decoded_size(std::string_view text) {
  return unpadded_size(text);
}

std::expected<void, CodecError> base64url_decode_into(std::string_view text,
                                                      std::span<std::uint8_t> out) {
  return decode_unpadded(text, kUrl, out);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');  // with the NUL that libsodium writes
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(CodecError::kBadLength);
  std::vector<std::uint8_t> out(text.size() / 2);
  if (text.empty()) return out;
  // libsodium takes either case; the encoder writes lower case only. Looked at without a branch
  // on each digit, as libsodium reads them.
  unsigned upper = 0;
  for (const char c : text) upper |= static_cast<unsigned>((c >= 'A') & (c <= 'F'));
  std::size_t written = 0;
  const char* end = nullptr;
  const int status =
      sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end);
  if (status != 0 || end != text.data() + text.size() || written != out.size() || upper != 0) {
    return std::unexpected(CodecError::kBadCharacter);
  }
  return out;
}

}  // namespace pelmoran::codec

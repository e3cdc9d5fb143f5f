#include "codec/codec.hpp"

namespace pelmoran::codec {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int sextet(char c, std::string_view alphabet) {
  const auto at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// `text` holds no padding here; a final group of 2 or 3 characters carries 1 or 2 bytes.
std::expected<std::size_t, CodecError> unpadded_size(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(CodecError::kBadLength);
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

std::expected<void, CodecError> decode_unpadded(std::string_view text, std::string_view alphabet,
                                                std::span<std::uint8_t> out) {
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = sextet(c, alphabet);
    if (v < 0)
      return std::unexpected(c == '=' ? CodecError::kBadPadding : CodecError::kBadCharacter);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      if (o == out.size()) return std::unexpected(CodecError::kBadLength);
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::unexpected(CodecError::kNonCanonical);
  // A text shorter than the buffer would leave bytes of it unset.
  if (o != out.size()) return std::unexpected(CodecError::kBadLength);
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
  return encode(bytes, kStandard, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrl, false);
}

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
  if (auto size = unpadded_size(text); !size) return std::unexpected(size.error());
  return decode_unpadded(text, kUrl, out);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(CodecError::kBadLength);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(CodecError::kBadCharacter);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace pelmoran::codec

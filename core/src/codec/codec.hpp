#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmoran::codec {

enum class CodecError {
  kBadLength,     // a length that no canonical text of this form has
  kBadCharacter,  // a character outside the alphabet
  kBadPadding,    // padding missing, misplaced, or present where the form has none
  kNonCanonical,  // unused trailing bits that are not zero
};

std::string_view to_string(CodecError error);

// Standard base64 (RFC 4648 section 4), padded with '='.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Base64url (RFC 4648 section 5) without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Both decoders accept only the one text that the encoder would write for some bytes: no
// whitespace, no missing or surplus padding, no non-zero unused bits. `Out` is any contiguous
// byte container constructible from a size (std::vector, secret::SecretBytes).
std::expected<std::size_t, CodecError> base64_decoded_size(std::string_view text);
std::expected<void, CodecError> base64_decode_into(std::string_view text,
                                                   std::span<std::uint8_t> out);
std::expected<std::size_t, CodecError> base64url_decoded_size(std::string_view text);
std::expected<void, CodecError> base64url_decode_into(std::string_view text,
                                                      std::span<std::uint8_t> out);

namespace detail {
template <class Out, class Size, class Into>
std::expected<Out, CodecError> decode_with(std::string_view text, Size size_of, Into decode_into) {
  const auto size = size_of(text);
  if (!size) return std::unexpected(size.error());
  Out out(*size);
  if (auto ok = decode_into(text, std::span<std::uint8_t>(out.data(), out.size())); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}
}  // namespace detail

template <class Out = std::vector<std::uint8_t>>
std::expected<Out, CodecError> base64_decode(std::string_view text) {
  return detail::decode_with<Out>(text, base64_decoded_size, base64_decode_into);
}

template <class Out = std::vector<std::uint8_t>>
std::expected<Out, CodecError> base64url_decode(std::string_view text) {
  return detail::decode_with<Out>(text, base64url_decoded_size, base64url_decode_into);
}

// Two lower-case digits per byte, high digit first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The inverse of hex_encode: lower-case digits only, an even count.
std::expected<std::vector<std::uint8_t>, CodecError> hex_decode(std::string_view text);

}  // namespace pelmoran::codec

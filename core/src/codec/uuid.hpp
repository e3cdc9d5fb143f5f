#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "random/random.hpp"

namespace pelmoran::codec {

// 16 bytes in the order their text shows them.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A random version-4 UUID (RFC 4122 variant).
Uuid new_uuid_v4(Random& random);

// The canonical form: 36 lower-case characters in the groups 8-4-4-4-12.
std::string to_string(const Uuid& uuid);

// Any UUID (no version check) in one of the forms: hyphenated (36), 32 digits (32), hyphenated in
// braces (38), "urn:uuid:" and the hyphenated form (45); digits in either case.
std::expected<Uuid, CodecError> parse_uuid(std::string_view text);

}  // namespace pelmoran::codec

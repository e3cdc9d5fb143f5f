#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::ext_unlock {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::uint32_t kRecordVersion = 1;

using PublicKey = std::array<std::uint8_t, kKeySize>;
// The 32-byte secret that the PC shares with the paired phone.
using PhoneSecret = std::span<const std::uint8_t, kKeySize>;

// The bridge's key record as read, before its rules are applied.
struct ExtKeyRecord {
  std::uint32_t v = 0;
  std::string pk;
  std::string sk;
};

enum class RecordError {
  kMalformed,  // not strict JSON, a key twice, an array of other than three values
  kMissing,    // "v", "pk" or "sk" left out
  kWrongType,  // "v" not an integer in the 32-bit range, "pk" or "sk" not a string
};

std::expected<ExtKeyRecord, RecordError> decode_ext_key_record(std::string_view bytes);

// The public key of a record with "v" 1 and a "pk" of exactly 32 bytes; "sk" is not looked at.
std::optional<PublicKey> ext_record_public_key(std::string_view bytes);

struct ExtKeyPair {
  secret::SecretBytes secret_key;
  PublicKey public_key{};
};

// A new key pair, and its record sealed under `phone_secret`: {"v":1,"pk":…,"sk":…}, compact.
// None only when the crypto library fails.
struct SealedKeyPair {
  ExtKeyPair pair;
  secret::SecretString record;
};
std::optional<SealedKeyPair> make_sealed_key_pair(PhoneSecret phone_secret, Random& random);

// The key pair of a record whose secret key opens under `phone_secret` and matches its "pk".
std::optional<ExtKeyPair> open_ext_key_record(std::string_view bytes, PhoneSecret phone_secret);

}  // namespace pelmoran::ext_unlock

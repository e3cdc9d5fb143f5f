#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/primitives.hpp"
#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// The versioned XChaCha20-Poly1305 payload that the PC and the phone exchange once the pairing
// handoff has given them a pair key: 0x01, a 24-byte nonce, ciphertext and 16-byte tag.
namespace pelmoran::crypto {

inline constexpr std::uint8_t kSealedPayloadVersion = 0x01;
inline constexpr std::size_t kSealedPayloadOverhead = 1 + 24 + 16;

enum class SealedPayloadError {
  kTooShort,        // 24 bytes or fewer: not even a nonce after the version
  kBadVersion,      // first byte is not 0x01
  kAuthentication,  // the tag does not match the key and associated data
};

// Draws a fresh nonce from `random`. Stops the process if the primitive fails, which it cannot
// do for data in memory.
std::vector<std::uint8_t> seal_v1(std::span<const std::uint8_t, kXChaChaKeySize> key,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> plaintext, Random& random);

std::expected<secret::SecretBytes, SealedPayloadError> open_v1(
    std::span<const std::uint8_t, kXChaChaKeySize> key,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed);

}  // namespace pelmoran::crypto

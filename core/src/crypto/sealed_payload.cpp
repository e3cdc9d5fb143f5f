/*
 * Turns a plaintext into the version-1 sealed payload and back again. seal_v1 draws a nonce from
 * the given Random, seals with the key and associated data, and lays out the version byte, the
 * nonce, then the primitive's ciphertext and tag. open_v1 checks length and version first, then
 * splits that same layout for the primitive and returns the plaintext in wiping storage or the
 * kind of failure.
 */
#include "crypto/sealed_payload.hpp"

#include <sodium.h>

#include <array>

namespace pelmoran::crypto {

std::vector<std::uint8_t> seal_v1(std::span<const std::uint8_t, kXChaChaKeySize> key,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> plaintext, Random& random) {
  std::array<std::uint8_t, kXChaChaNonceSize> nonce{};
  random.fill(nonce);
  auto sealed = xchacha20poly1305_seal(key, nonce, associated_data, plaintext);
  if (!sealed) stop_process("XChaCha20-Poly1305 encryption cannot fail for in-memory input");
  std::vector<std::uint8_t> out;
  // Exact size of the payload: an 81-byte plaintext gives 1 + 24 + 97 = 122.
  out.reserve(1 + nonce.size() + sealed->size());
  out.push_back(kSealedPayloadVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  sodium_memzero(nonce.data(), nonce.size());
  return out;
}

std::expected<secret::SecretBytes, SealedPayloadError> open_v1(
    std::span<const std::uint8_t, kXChaChaKeySize> key,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed) {
  // Checked before sealed[0] is read, so an empty input ends here with kTooShort and is never
  // indexed.
  if (sealed.size() <= kXChaChaNonceSize) return std::unexpected(SealedPayloadError::kTooShort);
  if (sealed[0] != kSealedPayloadVersion) return std::unexpected(SealedPayloadError::kBadVersion);
  // 25 to 40 bytes get here and fail below: the tag cannot fit, so nothing authenticates.
  if (sealed.size() < kSealedPayloadOverhead) {
    return std::unexpected(SealedPayloadError::kAuthentication);
  }
  // Bytes 1 to 24 are the nonce; everything after them is ciphertext followed by the tag.
  auto plain = xchacha20poly1305_open(key, sealed.subspan(1, kXChaChaNonceSize), associated_data,
                                      sealed.subspan(1 + kXChaChaNonceSize));
  if (!plain) return std::unexpected(SealedPayloadError::kAuthentication);
  return std::move(*plain);
}

}  // namespace pelmoran::crypto

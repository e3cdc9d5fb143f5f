#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "secret/secret_bytes.hpp"

// The system's cryptographic primitives, in one place: OpenSSL 3 for HKDF, HMAC, RSA-OAEP and
// X25519; libsodium for XChaCha20-Poly1305, SHA-256, wiping, comparison and random bytes (OpenSSL
// 3.0 has no XChaCha20, libsodium 1.0.18 no HKDF); AES-256-GCM from libsodium where the processor
// has AES instructions, from OpenSSL elsewhere.
namespace pelmoran::crypto {

using Bytes = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAes256GcmKeySize = 32;
inline constexpr std::size_t kAes256GcmNonceSize = 12;
inline constexpr std::size_t kAes256GcmTagSize = 16;
inline constexpr std::size_t kXChaChaKeySize = 32;
inline constexpr std::size_t kXChaChaNonceSize = 24;
inline constexpr std::size_t kXChaChaTagSize = 16;
inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

enum class CryptoError {
  kBadKey,            // a key, nonce or public key of the wrong size or form
  kBadLength,         // an output length or input that the primitive cannot take
  kZeroSharedSecret,  // X25519 with a low-order public key gave the all-zero secret
  kAuthentication,    // a sealed message whose tag does not match
  kBackend,           // the library refused for a reason of its own
};

std::string_view to_string(CryptoError error);

// Ends the process after writing `message` and a line feed to stderr: for states that only a
// broken library or a broken caller can reach, where going on would risk a secret.
[[noreturn]] void stop_process(std::string_view message);

inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes from the system CSPRNG.
void random_bytes(std::span<std::uint8_t> out);

// Compares in time that depends only on the lengths; different lengths are unequal.
bool constant_time_equal(Bytes a, Bytes b);

// SHA-256 and HMAC-SHA256 over the concatenation of `parts`.
Digest sha256(std::initializer_list<Bytes> parts);
Digest sha256(std::span<const Bytes> parts);
Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);
Digest hmac_sha256(Bytes key, std::span<const Bytes> parts);

// HKDF-SHA256 (RFC 5869), extract and expand; an empty salt means the RFC's zero salt.
std::expected<secret::SecretBytes, CryptoError> hkdf_sha256(Bytes ikm, Bytes salt, Bytes info,
                                                            std::size_t length);

// X25519 (RFC 7748).
std::expected<std::array<std::uint8_t, kX25519KeySize>, CryptoError> x25519_public_key(
    Bytes secret_key);
// Refuses a result of all zeros, which a low-order peer key forces.
std::expected<secret::SecretBytes, CryptoError> x25519_shared_secret(Bytes secret_key,
                                                                     Bytes peer_public_key);

// AES-256-GCM with a 12-byte nonce; the sealed form is the ciphertext followed by the 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal(Bytes key, Bytes nonce,
                                                                     Bytes aad, Bytes plaintext);
std::expected<secret::SecretBytes, CryptoError> aes256gcm_open(Bytes key, Bytes nonce, Bytes aad,
                                                               Bytes sealed);

namespace detail {
// OpenSSL's AES-256-GCM, which the two above use where libsodium's cannot run; named for the tests,
// which run where it can.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal_portable(Bytes key,
                                                                              Bytes nonce,
                                                                              Bytes aad,
                                                                              Bytes plaintext);
std::expected<secret::SecretBytes, CryptoError> aes256gcm_open_portable(Bytes key, Bytes nonce,
                                                                        Bytes aad, Bytes sealed);
}  // namespace detail

// XChaCha20-Poly1305 (IETF) with a 24-byte nonce; the sealed form is ciphertext then 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20poly1305_seal(Bytes key, Bytes nonce,
                                                                             Bytes aad,
                                                                             Bytes plaintext);
std::expected<secret::SecretBytes, CryptoError> xchacha20poly1305_open(Bytes key, Bytes nonce,
                                                                       Bytes aad, Bytes sealed);

// RSA-OAEP with SHA-256 as hash and mask function and an empty label, to the public key given
// by its big-endian modulus and exponent.
std::expected<std::vector<std::uint8_t>, CryptoError> rsa_oaep_sha256_encrypt(Bytes modulus,
                                                                              Bytes exponent,
                                                                              Bytes plaintext);

}  // namespace pelmoran::crypto

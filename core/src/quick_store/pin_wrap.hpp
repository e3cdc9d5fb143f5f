#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// The record's PIN wraps: a fresh AES-256 key seals the text with AES-256-GCM, and the platform
// key's public half seals that AES key with RSA-OAEP (SHA-256). Wrapping needs only the public
// blob; opening needs the platform key and the PIN's usage authorization, so the TPM judges the
// PIN and counts the misses.
namespace pelmoran::quick_store {

using Bytes = std::span<const std::uint8_t>;

// The purpose words of the two PIN wraps of a record.
inline constexpr std::string_view kSecretPurpose = "secret";
inline constexpr std::string_view kTokenPurpose = "token";

// What opening a wrap can come to.
enum class PinUnwrapError : std::uint8_t {
  kWrong,   // the TPM refused the usage authorization: a wrong PIN, counted
  kGone,    // the wrap or the key can never open: malformed, missing, another key, a failed tag
  kLocked,  // the TPM is in its dictionary-attack lockout
  kOther,   // the TPM failed in some other way after it was asked
  kFailed,  // the TPM was never asked: no device, no connection, a transport error
};

// The public blob in the layout of the BCrypt RSA public key: "RSA1", bit length, exponent size,
// modulus size, two zero sizes (all 32-bit little-endian), then the exponent and the modulus,
// both big-endian.
inline constexpr std::size_t kRsaPublicBlobHeader = 24;
std::vector<std::uint8_t> rsa_public_blob(Bytes exponent, Bytes modulus);

struct RsaPublicKey {
  Bytes exponent;
  Bytes modulus;
};
// Views into `blob`; nothing unless the header and the sizes agree.
std::optional<RsaPublicKey> parse_rsa_public_blob(Bytes blob);

// The RSA part of a wrap is never longer than this.
inline constexpr std::size_t kMaxRsaCiphertext = 512;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kWrapNonceSize = 12;
inline constexpr std::size_t kWrapTagSize = 16;

// Standard padded base64 of: n (16-bit big-endian), the n bytes of RSA ciphertext of the AES key,
// a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag. Nothing when the blob holds no
// usable public key or the RSA encryption fails. The AES key is wiped.
std::optional<std::string> wrap_to_public_key(Random& random, Bytes public_blob, Bytes plaintext,
                                              std::string_view context);

// A decoded wrap, split at its fixed offsets. The AES part may still be too short; that is found
// only after the key has been asked, as the wrap's order of checks requires.
struct WrappedSecret {
  std::vector<std::uint8_t> bytes;
  std::size_t rsa_size = 0;

  Bytes rsa_ciphertext() const { return Bytes(bytes).subspan(2, rsa_size); }
  Bytes nonce() const { return Bytes(bytes).subspan(2 + rsa_size, kWrapNonceSize); }
  Bytes sealed() const { return Bytes(bytes).subspan(2 + rsa_size + kWrapNonceSize); }
};
// Nothing for text that is not canonical base64, or shorter than its length field and nonce.
std::optional<WrappedSecret> parse_wrapped(std::string_view text);

// The 32-byte usage authorization of the platform key: SHA-256 of the verifier's bytes as sent.
secret::SecretBytes pin_usage_auth(std::string_view verifier);

// What the platform key gives for RSA parts asked together under one usage authorization: the
// plaintexts of the first of them, in order, and the failure at the next, which stopped it (none
// when every part opened). A key that gives fewer plaintexts than it was asked for and no failure
// failed as kOther.
struct KeyPlaintexts {
  std::vector<secret::SecretBytes> opened;
  std::optional<PinUnwrapError> failure;
};

// Decrypts RSA parts in order with the platform key under a usage authorization, on one use of
// the key, stopping at the first that does not open.
using KeyDecrypt = std::function<KeyPlaintexts(Bytes auth, std::span<const Bytes> rsa)>;

struct WrapToOpen {
  std::string_view wrapped;
  std::string_view context;
};

// Opens wraps made to one key, in order, with one use of the key for all of their RSA parts: each
// wrap's structure, the usage authorization, the key's decryption (exactly 32 bytes), then each
// AES-256-GCM part under its context. Every failure of a wrap itself is kGone; the key's failures
// pass through. The first wrap that does not open stops the rest: it and every wrap after it carry
// its failure, and the key is asked only for the wraps before the first whose structure fails (so
// not at all when the first one's does). The plaintexts wipe themselves.
std::vector<std::expected<secret::SecretBytes, PinUnwrapError>> unwrap_with_key(
    const KeyDecrypt& decrypt, std::string_view verifier, std::span<const WrapToOpen> wraps);

}  // namespace pelmoran::quick_store

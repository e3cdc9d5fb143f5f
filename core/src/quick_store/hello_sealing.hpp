#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// The sealing of the restart record's wrapped values: AES-256-GCM blobs under a 32-byte key, and
// Hello-sealed blobs to an X25519 public key. Every blob travels as padded standard base64.
namespace pelmoran::quick_store {

using Bytes = std::span<const std::uint8_t>;

// Fixed labels. Their lengths are part of the format; their bytes bind every stored blob, so a
// changed label makes every existing record unreadable.
inline constexpr std::string_view kHelloKeyLabel = "pelmoran/quick-unlock/hkey/1";
inline constexpr std::string_view kHelloSealLabel = "pelmoran/quick-unlock/hseal/v1";
inline constexpr std::string_view kHelloContextHead = "pelmoran/quick/hello-ad/1";
// A 22-byte label and the record's format version, 2.
inline constexpr std::string_view kPinContextHead = "pelmoran/quick/pin-ad/2";
static_assert(kHelloKeyLabel.size() == 28);
static_assert(kHelloSealLabel.size() == 30);
static_assert(kHelloContextHead.size() == 25);
static_assert(kPinContextHead.size() == 23);

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
// nonce ‖ ciphertext ‖ tag
inline constexpr std::size_t kAeadOverhead = kNonceSize + kTagSize;
// ephemeral public key ‖ nonce ‖ ciphertext ‖ tag
inline constexpr std::size_t kHelloSealOverhead = kKeySize + kAeadOverhead;

inline constexpr std::string_view kHelloCredentialPrefix = "Pelmoran-Hello-";

// The one failure of every sealing and opening operation; the caller decides what it means.
enum class SealFailure { kFailed };

std::expected<std::string, SealFailure> aes_gcm_seal_b64(Random& random, Bytes key, Bytes plaintext,
                                                         std::string_view aad);
std::expected<secret::SecretBytes, SealFailure> aes_gcm_open_b64(Bytes key, std::string_view sealed,
                                                                 std::string_view aad);
// Nothing unless the blob opens to exactly 32 bytes.
std::optional<secret::SecretBytes> open_wrapped_key32(Bytes key, std::string_view sealed,
                                                      std::string_view aad);

struct HelloKeypair {
  std::string private_w;   // the private key sealed under the Hello key
  std::string public_key;  // base64 of the 32-byte X25519 public key
};
std::expected<HelloKeypair, SealFailure> new_hello_keypair(Random& random, Bytes key,
                                                           std::string_view aad);

// HKDF-SHA256 of the signature, salted with the challenge: the Hello key, never stored.
secret::SecretBytes hello_kh_key(Bytes signature, Bytes challenge);

// The recipient key text is checked before any random byte is drawn.
std::expected<std::string, SealFailure> hello_seal(Random& random, std::string_view public_key,
                                                   Bytes plaintext, std::string_view aad);
std::expected<secret::SecretBytes, SealFailure> hello_unseal(Bytes private_key,
                                                             std::string_view sealed,
                                                             std::string_view aad);

// "<head>|account|tenant|purpose", the ids inserted unchanged.
std::string hello_context(std::string_view account_id, std::string_view tenant_id,
                          std::string_view purpose);
std::string pin_context(std::string_view account_id, std::string_view tenant_id,
                        std::string_view purpose);

std::string hex16(std::span<const std::uint8_t, 16> bytes);

}  // namespace pelmoran::quick_store

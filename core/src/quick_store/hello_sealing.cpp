/*
 * Implements two kinds of sealing. Plain AES-256-GCM blobs are laid out as nonce, then ciphertext
 * and tag. Hello-sealed blobs put a fresh X25519 ephemeral public key in front of such a blob,
 * sealed under a key derived by HKDF from the shared secret and salted with both public keys. Each
 * public function converts through base64 at its edge, and bad base64, a short blob, a refused key
 * exchange or a failed tag check all return the one SealFailure value. The context strings put
 * account, tenant and purpose into the associated data, so a blob opens only under the context it
 * was sealed with.
 */
#include "quick_store/hello_sealing.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "diag/diag.hpp"

namespace pelmoran::quick_store {
namespace {

std::unexpected<SealFailure> failed() { return std::unexpected(SealFailure::kFailed); }

// nonce ‖ ciphertext ‖ tag, the nonce fresh for every call.
std::expected<std::vector<std::uint8_t>, SealFailure> aead_seal(Random& random, Bytes key,
                                                                Bytes plaintext,
                                                                std::string_view aad) {
  // GCM under one key must not see a nonce twice, so each seal draws its own; the test with a
  // scripted random source relies on this draw coming after the ephemeral key's.
  std::array<std::uint8_t, kNonceSize> nonce{};
  random.fill(nonce);
  // The primitive returns ciphertext followed by its tag; putting the nonce in front gives the
  // stored layout, 28 bytes longer than the plaintext.
  auto sealed = crypto::aes256gcm_seal(key, nonce, crypto::as_bytes(aad), plaintext);
  if (!sealed) return failed();
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

std::expected<secret::SecretBytes, SealFailure> aead_open(Bytes key, Bytes blob,
                                                          std::string_view aad) {
  // Fewer than 28 bytes cannot hold a nonce and a tag; exactly 28 bytes open to an empty
  // plaintext.
  if (blob.size() < kAeadOverhead) return failed();
  // The first 12 bytes are the nonce and the rest, ciphertext then tag, goes to the primitive,
  // which fails on a wrong key, wrong aad or any altered byte.
  auto opened = crypto::aes256gcm_open(key, blob.first(kNonceSize), crypto::as_bytes(aad),
                                       blob.subspan(kNonceSize));
  if (!opened) return failed();
  return std::move(*opened);
}

std::expected<std::vector<std::uint8_t>, SealFailure> decode(std::string_view text) {
  // Whatever codec::base64_decode refuses, such as removed padding or an embedded line break in
  // the tests, becomes a SealFailure here.
  auto bytes = codec::base64_decode(text);
  if (!bytes) return failed();
  return std::move(*bytes);
}

// HKDF cannot refuse a 32-byte output; if it ever did, no key could be trusted.
secret::SecretBytes derive32(Bytes ikm, Bytes salt, std::string_view label) {
  auto key = crypto::hkdf_sha256(ikm, salt, crypto::as_bytes(label), kKeySize);
  if (!key) {
    // The reason reaches diagnostics before the abort, so no caller ever receives an unset key.
    diag::report("quick unlock", "key derivation failed");
    std::abort();
  }
  return std::move(*key);
}

// The sealing key of a Hello-sealed blob: salt = ephemeral public ‖ recipient public.
secret::SecretBytes hello_sealing_key(Bytes shared, Bytes ephemeral_public,
                                      Bytes recipient_public) {
  // Both inputs are 32 bytes: hello_seal length-checks the recipient, and hello_unseal takes the
  // first 32 blob bytes and derives the recipient key, so the two copies fill exactly 64 bytes.
  std::array<std::uint8_t, 2 * kKeySize> salt{};
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + kKeySize);
  // The sealer and the opener must build the salt in the same order, ephemeral key first; swapping
  // it derives another key and nothing opens.
  return derive32(shared, salt, kHelloSealLabel);
}

std::string context(std::string_view head, std::string_view account_id, std::string_view tenant_id,
                    std::string_view purpose) {
  std::string text;
  // The +3 is for the three '|' separators.
  text.reserve(head.size() + account_id.size() + tenant_id.size() + purpose.size() + 3);
  // The ids are not escaped, so a '|' inside an id appears as is, as the context test shows with
  // "a|b".
  text.append(head).append("|").append(account_id).append("|").append(tenant_id).append("|");
  text.append(purpose);
  return text;
}

}  // namespace

// Seals and then encodes, so an n-byte plaintext becomes 4·ceil((n+28)/3) characters, for example
// 80 for a 32-byte key.
std::expected<std::string, SealFailure> aes_gcm_seal_b64(Random& random, Bytes key, Bytes plaintext,
                                                         std::string_view aad) {
  auto blob = aead_seal(random, key, plaintext, aad);
  if (!blob) return std::unexpected(blob.error());
  return codec::base64_encode(*blob);
}

std::expected<secret::SecretBytes, SealFailure> aes_gcm_open_b64(Bytes key, std::string_view sealed,
                                                                 std::string_view aad) {
  // The text is decoded before any cryptography runs, so malformed text fails without the key
  // being used.
  const auto blob = decode(sealed);
  if (!blob) return std::unexpected(blob.error());
  return aead_open(key, *blob, aad);
}

// For wrapped keys, a blob that opens but is not 32 bytes is treated the same as one that does not
// open.
std::optional<secret::SecretBytes> open_wrapped_key32(Bytes key, std::string_view sealed,
                                                      std::string_view aad) {
  // A plaintext of another length is wiped by its own release.
  auto opened = aes_gcm_open_b64(key, sealed, aad);
  if (!opened || opened->size() != kKeySize) return std::nullopt;
  return std::move(*opened);
}

// Draws the private scalar, computes its public key, and returns only the sealed private key and
// the base64 public key; the raw scalar does not leave this function.
std::expected<HelloKeypair, SealFailure> new_hello_keypair(Random& random, Bytes key,
                                                           std::string_view aad) {
  // Stored as drawn: X25519 clamps the scalar at every use.
  secret::SecretBytes private_key(kKeySize);
  // Random draws come in order: 32 bytes of private key, then the seal's 12-byte nonce.
  random.fill(private_key.span());
  const auto public_key = crypto::x25519_public_key(private_key.span());
  if (!public_key) return failed();
  auto private_w = aes_gcm_seal_b64(random, key, private_key.span(), aad);
  if (!private_w) return std::unexpected(private_w.error());
  // A 32-byte private key seals to 60 bytes, which is 80 base64 characters; the 32-byte public key
  // gives 44.
  return HelloKeypair{std::move(*private_w), codec::base64_encode(*public_key)};
}

// Deterministic: the same signature and challenge always give the same key, so it can be rebuilt
// whenever it is needed.
secret::SecretBytes hello_kh_key(Bytes signature, Bytes challenge) {
  return derive32(signature, challenge, kHelloKeyLabel);
}

std::expected<std::string, SealFailure> hello_seal(Random& random, std::string_view public_key,
                                                   Bytes plaintext, std::string_view aad) {
  // The recipient key is decoded and length-checked before the ephemeral key is drawn, so a bad
  // key consumes no random bytes.
  const auto recipient = decode(public_key);
  if (!recipient || recipient->size() != kKeySize) return failed();

  // Random draws come in order: 32 bytes of ephemeral private key, then the 12-byte nonce inside
  // aead_seal.
  secret::SecretBytes ephemeral(kKeySize);
  random.fill(ephemeral.span());
  const auto ephemeral_public = crypto::x25519_public_key(ephemeral.span());
  if (!ephemeral_public) return failed();
  // A low-order recipient key forces an all-zero secret, which the primitive refuses.
  const auto shared = crypto::x25519_shared_secret(ephemeral.span(), *recipient);
  if (!shared) return failed();
  const auto key = hello_sealing_key(shared->span(), *ephemeral_public, *recipient);

  auto blob = aead_seal(random, key.span(), plaintext, aad);
  if (!blob) return std::unexpected(blob.error());
  // The result is the ephemeral public key (32 bytes) followed by nonce, ciphertext and tag, so an
  // n-byte plaintext gives 60 + n bytes; for 5 bytes that is 65 bytes, 88 characters.
  std::vector<std::uint8_t> sealed(ephemeral_public->begin(), ephemeral_public->end());
  sealed.insert(sealed.end(), blob->begin(), blob->end());
  return codec::base64_encode(sealed);
}

std::expected<secret::SecretBytes, SealFailure> hello_unseal(Bytes private_key,
                                                             std::string_view sealed,
                                                             std::string_view aad) {
  const auto blob = decode(sealed);
  // Fewer than 32 bytes cannot hold the ephemeral key. A blob of 32 to 59 bytes passes this check
  // and is refused by aead_open's 28-byte check on the remainder.
  if (!blob || blob->size() < kKeySize) return failed();
  const Bytes ephemeral_public = Bytes(*blob).first(kKeySize);
  const auto shared = crypto::x25519_shared_secret(private_key, ephemeral_public);
  if (!shared) return failed();
  // The recipient public key is recomputed from the private key rather than read from storage; it
  // has to equal the one the sealer put into the salt.
  const auto recipient = crypto::x25519_public_key(private_key);
  if (!recipient) return failed();
  const auto key = hello_sealing_key(shared->span(), ephemeral_public, *recipient);
  return aead_open(key.span(), Bytes(*blob).subspan(kKeySize), aad);
}

// Same layout as pin_context but a different head, so a value sealed under a Hello context does
// not open under the PIN context for the same ids and purpose.
std::string hello_context(std::string_view account_id, std::string_view tenant_id,
                          std::string_view purpose) {
  return context(kHelloContextHead, account_id, tenant_id, purpose);
}

std::string pin_context(std::string_view account_id, std::string_view tenant_id,
                        std::string_view purpose) {
  return context(kPinContextHead, account_id, tenant_id, purpose);
}

// Lower-case hex with two digits per byte, so 32 characters; with the 15-character Hello
// credential prefix that makes 47.
std::string hex16(std::span<const std::uint8_t, 16> bytes) { return codec::hex_encode(bytes); }

}  // namespace pelmoran::quick_store

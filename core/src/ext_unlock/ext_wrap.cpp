// Wrapping the extension's key to the bridge public key, and unwrapping it inside the slot.
#include <algorithm>
#include <array>

#include "codec/codec.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "ext_unlock/labels.hpp"

namespace pelmoran::ext_unlock {
namespace {

// 0x01 ‖ ephemeral public key ‖ nonce ‖ ciphertext ‖ tag
constexpr std::uint8_t kWrapVersion = 0x01;
// Offsets into the decoded wrapped value, which is 1 + 32 + 12 + 32 + 16 = 93 bytes: the version
// byte, the ephemeral public key, the AES-GCM nonce, then the sealed key followed by its tag.
constexpr std::size_t kEphemeralAt = 1;
constexpr std::size_t kNonceAt = kEphemeralAt + kKeySize;
constexpr std::size_t kSealedAt = kNonceAt + crypto::kAes256GcmNonceSize;
constexpr std::size_t kWrappedSize = kSealedAt + kKeySize + crypto::kAes256GcmTagSize;
static_assert(kWrappedSize == 93);

// Derives the AES key from the X25519 shared secret through HKDF-SHA256. The salt binds it to both
// public keys, and both directions call this same function, so the wrap and unwrap sides agree
// byte for byte.
std::expected<secret::SecretBytes, crypto::CryptoError> wrap_key(crypto::Bytes shared,
                                                                 crypto::Bytes ephemeral_public,
                                                                 crypto::Bytes bridge_public) {
  // Each public key fills exactly kKeySize bytes of the salt, the ephemeral one first. Swapping
  // the two keys would give a different key, and nothing wrapped before the swap would open.
  std::array<std::uint8_t, 2 * kKeySize> salt{};
  std::ranges::copy(ephemeral_public, salt.begin());
  std::ranges::copy(bridge_public, salt.begin() + kKeySize);
  return crypto::hkdf_sha256(shared, salt, crypto::as_bytes(kWrapKeyLabel), kKeySize);
}

}  // namespace

// Only the bridge public key is read under the mutex. The rest of the call is key agreement and
// sealing, which runs without the lock, and it needs no open slot.
std::expected<std::string, ExtUnlockError> ExtUnlockState::wrap_extension_key(std::string_view k) {
  std::optional<PublicKey> bridge_public;
  {
    std::lock_guard lock(mutex_);
    // Checked before decoding, so any `k` at all, even text that does not decode, answers kOff
    // while the bridge is disabled.
    if (!enabled_) return std::unexpected(ExtUnlockError::kOff);
    bridge_public = public_key_;
  }
  const auto key = codec::base64url_decode<secret::SecretBytes>(k);
  if (!key || key->size() != kKeySize) return std::unexpected(ExtUnlockError::kBad);
  // Checked after the decoding checks, so a malformed `k` answers kBad even when no key pair is
  // enrolled.
  if (!bridge_public) return std::unexpected(ExtUnlockError::kNotReady);

  // A fresh ephemeral secret and a fresh nonce on each call, so wrapping the same key twice gives
  // two different values.
  secret::SecretBytes ephemeral(kKeySize);
  random_.fill(ephemeral.span());
  const auto ephemeral_public = crypto::x25519_public_key(ephemeral.span());
  if (!ephemeral_public) return std::unexpected(ExtUnlockError::kBad);
  const auto shared = crypto::x25519_shared_secret(ephemeral.span(), *bridge_public);
  // A failed key agreement, as with a bridge key of small order, answers kBad rather than sealing
  // under a weak key.
  if (!shared) return std::unexpected(ExtUnlockError::kBad);
  const auto wrapping = wrap_key(shared->span(), *ephemeral_public, *bridge_public);
  if (!wrapping) return std::unexpected(ExtUnlockError::kBad);
  std::array<std::uint8_t, crypto::kAes256GcmNonceSize> nonce{};
  random_.fill(nonce);
  const auto sealed =
      crypto::aes256gcm_seal(wrapping->span(), nonce, crypto::as_bytes(kWrapAadLabel), key->span());
  if (!sealed) return std::unexpected(ExtUnlockError::kBad);

  // The layout matches the offsets above. Base64url without padding turns the 93 bytes into 124
  // characters.
  std::vector<std::uint8_t> wrapped;
  wrapped.reserve(kWrappedSize);
  wrapped.push_back(kWrapVersion);
  wrapped.insert(wrapped.end(), ephemeral_public->begin(), ephemeral_public->end());
  wrapped.insert(wrapped.end(), nonce.begin(), nonce.end());
  wrapped.insert(wrapped.end(), sealed->begin(), sealed->end());
  return codec::base64url_encode(wrapped);
}

std::expected<secret::SecretBytes, ExtUnlockError> ExtUnlockState::unwrap_extension_key(
    std::string_view w, std::int64_t now_ms) {
  // The mutex is held for the whole call, so checking a digest against the used list and recording
  // it happen as one step. Two concurrent unwraps of one value therefore give the key once and
  // "used" once.
  std::lock_guard lock(mutex_);
  if (!enabled_) return std::unexpected(ExtUnlockError::kOff);
  if (!slot_) return std::unexpected(ExtUnlockError::kClosed);
  // A slot found expired at `now_ms` refuses the unwrap, as does a clock earlier than the opening
  // (see the tests).
  if (!expire_slot(now_ms)) return std::unexpected(ExtUnlockError::kClosed);
  const auto wrapped = codec::base64url_decode(w);
  if (!wrapped) return std::unexpected(ExtUnlockError::kBad);
  // The digest covers the whole decoded value, so any other wrap of the same key counts as a
  // different value.
  const crypto::Digest digest = crypto::sha256({*wrapped});
  // The limit is checked before the replay check. Once the list is full, even a value already
  // opened closes the slot instead of answering kUsed. Text that does not decode is refused
  // earlier and leaves the slot open.
  if (slot_->used_digests.size() >= kMaxOpenedPerSlot) {
    close_slot();
    return std::unexpected(ExtUnlockError::kClosed);
  }
  if (std::ranges::find(slot_->used_digests, digest) != slot_->used_digests.end()) {
    return std::unexpected(ExtUnlockError::kUsed);
  }
  // The size and version checks come after the replay checks, which only ever match digests of
  // values that opened.
  if (wrapped->size() != kWrappedSize || (*wrapped)[0] != kWrapVersion) {
    return std::unexpected(ExtUnlockError::kBad);
  }
  const std::span<const std::uint8_t> bytes(*wrapped);
  const auto ephemeral_public = bytes.subspan(kEphemeralAt, kKeySize);
  const auto shared = crypto::x25519_shared_secret(slot_->secret_key.span(), ephemeral_public);
  if (!shared) return std::unexpected(ExtUnlockError::kBad);
  // The bridge public key comes from the slot's own secret key, so that a key pair replaced
  // since the slot opened cannot mix with it.
  const auto bridge_public = crypto::x25519_public_key(slot_->secret_key.span());
  if (!bridge_public) return std::unexpected(ExtUnlockError::kBad);
  // The salt is rebuilt in the same order as on the wrap side. A value wrapped to an older key
  // pair derives a different key here and fails the GCM open.
  const auto wrapping = wrap_key(shared->span(), ephemeral_public, *bridge_public);
  if (!wrapping) return std::unexpected(ExtUnlockError::kBad);
  auto key =
      crypto::aes256gcm_open(wrapping->span(), bytes.subspan(kNonceAt, crypto::kAes256GcmNonceSize),
                             crypto::as_bytes(kWrapAadLabel), bytes.subspan(kSealedAt));
  if (!key || key->size() != kKeySize) return std::unexpected(ExtUnlockError::kBad);
  // Only a value that opened is recorded, so a refused value can be sent again and refused again
  // without filling the list.
  slot_->used_digests.push_back(digest);
  return std::move(*key);
}

}  // namespace pelmoran::ext_unlock

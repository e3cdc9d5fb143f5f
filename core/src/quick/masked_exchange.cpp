/*
 * Keeps single-use X25519 keys for masking bodies and derives the mask. issue makes a key pair,
 * keeps the private half under a new id and returns the id with the public half. agree removes
 * that private half and returns its shared secret with the bridge's key. mask_with_keystream XORs
 * data with HKDF-SHA256 output from that secret.
 */
#include "quick/masked_exchange.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace pelmoran::quick {

std::optional<IssuedMaskKey> MaskKeys::issue() {
  secret::SecretBytes own(crypto::kX25519KeySize);
  crypto::random_bytes(own.span());
  const auto public_key = crypto::x25519_public_key(own.span());
  if (!public_key) return std::nullopt;
  // The map is ordered by id, so begin() is the smallest id, which is the oldest key unless the
  // ids have wrapped.
  if (open_.size() >= kMaxMaskKeys) open_.erase(open_.begin());
  // Ids start at 1 and wrap only after four billion keys, long after the first are gone.
  if (++next_ == 0) next_ = 1;
  open_.insert_or_assign(next_, std::move(own));
  return IssuedMaskKey{next_, *public_key};
}

std::expected<secret::SecretBytes, MaskKeyError> MaskKeys::agree(double id,
                                                                 crypto::Bytes peer_public_key) {
  // NaN fails both comparisons. Infinities, values below 1 or above 2^32−1, and fractions are all
  // turned away before the cast, so only a whole number in range reaches static_cast.
  if (!(id >= 1 && id <= 4294967295.0) || id != std::floor(id)) {
    return std::unexpected(MaskKeyError::kGone);
  }
  const auto found = open_.find(static_cast<std::uint32_t>(id));
  if (found == open_.end()) return std::unexpected(MaskKeyError::kGone);
  // The private half is moved out and erased before the agreement, so the key is used up even when
  // the peer key is rejected with kBadPeer.
  const secret::SecretBytes own = std::move(found->second);
  open_.erase(found);
  auto shared = crypto::x25519_shared_secret(own.span(), peer_public_key);
  if (!shared) return std::unexpected(MaskKeyError::kBadPeer);
  return std::move(*shared);
}

bool mask_with_keystream(const secret::SecretBytes& shared, std::string_view label,
                         std::span<std::uint8_t> data) {
  // Block n covers bytes from n × kHkdfMaxOutput on. For 2 × kHkdfMaxOutput + 5 bytes the blocks
  // are 0, 1 and 2, the last cut to 5. Empty data runs no block and returns true.
  for (std::size_t block = 0; block * crypto::kHkdfMaxOutput < data.size(); ++block) {
    const std::string info = std::string(label) + " " + std::to_string(block);
    const auto part = data.subspan(block * crypto::kHkdfMaxOutput);
    const auto stream = crypto::hkdf_sha256(shared.span(), {}, crypto::as_bytes(info),
                                            std::min(part.size(), crypto::kHkdfMaxOutput));
    if (!stream) return false;
    // XOR makes masking its own inverse: applying the same label's stream twice restores the data.
    for (std::size_t i = 0; i < stream->size(); ++i) part[i] ^= (*stream)[i];
  }
  return true;
}

}  // namespace pelmoran::quick

/*
 * Frames phone messages for the link and handles the pairing plaintexts. split_message puts a
 * big-endian 2-byte length in front of a payload and cuts the result into flagged chunks.
 * Reassembler::push takes them back one write at a time and keeps the partial message in its
 * buffer until a write flagged last completes it. The X25519 and HMAC helpers wrap crypto
 * primitives and stop the process where only misuse or a broken library could fail.
 */
#include "proximity/link.hpp"

#include <sodium.h>

#include <algorithm>

namespace pelmoran::proximity {

std::optional<std::vector<std::vector<std::uint8_t>>> split_message(Bytes payload,
                                                                    std::size_t max_pdu) {
  // The limit is checked first, so the 2-byte prefix can always hold the length: 4,096 becomes
  // 0x10 0x00.
  if (payload.size() > kMaxMessagePayload) return std::nullopt;
  std::vector<std::uint8_t> message;
  message.reserve(2 + payload.size());
  message.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  message.insert(message.end(), payload.begin(), payload.end());

  // A PDU of 5 or less still gets 1-byte pieces, so 0 cannot wrap around. Example: 18 bytes at PDU
  // 23 make a 20-byte message with pieces of 19, which gives chunks of 20 and 2 bytes.
  const std::size_t piece = max_pdu > 5 ? max_pdu - 4 : 1;
  std::vector<std::vector<std::uint8_t>> chunks;
  chunks.reserve((message.size() + piece - 1) / piece);
  for (std::size_t at = 0; at < message.size(); at += piece) {
    const std::size_t n = std::min(piece, message.size() - at);
    std::vector<std::uint8_t> chunk;
    chunk.reserve(1 + n);
    chunk.push_back(at + n == message.size() ? kChunkLast : kChunkMore);
    chunk.insert(chunk.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                 message.begin() + static_cast<std::ptrdiff_t>(at + n));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::optional<std::vector<std::uint8_t>> Reassembler::push(Bytes write) {
  // A bad write also throws away what was already buffered, so the next write starts a new
  // message.
  if (write.empty() || (write[0] != kChunkMore && write[0] != kChunkLast)) {
    buffer_.clear();
    return std::nullopt;
  }
  const bool last = write[0] == kChunkLast;
  const Bytes piece = write.subspan(1);
  // The cap is checked before appending, so the buffer never grows past 4,098 bytes.
  if (buffer_.size() + piece.size() > kMaxMessageBuffer) {
    buffer_.clear();
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), piece.begin(), piece.end());
  std::size_t declared = 0;
  if (buffer_.size() >= 2) {
    declared = (std::size_t{buffer_[0]} << 8) | buffer_[1];
    // A buffer already past the declared length is dropped at once, even on a more-flagged write:
    // with 10 declared, 13 buffered bytes end it.
    if (declared > kMaxMessagePayload || buffer_.size() > declared + 2) {
      buffer_.clear();
      return std::nullopt;
    }
  }
  if (!last) return std::nullopt;
  // A last write that leaves fewer than two bytes, or any total other than declared plus two,
  // drops the message.
  if (buffer_.size() < 2 || buffer_.size() != declared + 2) {
    buffer_.clear();
    return std::nullopt;
  }
  std::vector<std::uint8_t> payload(buffer_.begin() + 2, buffer_.end());
  buffer_.clear();
  return payload;
}

std::expected<PhonePairingPlaintext, PairingPlaintextError> decode_phone_pairing_plaintext(
    Bytes plaintext) {
  // The minimum of 34 is the type byte, 32 key bytes and at least one name byte, which makes the
  // fixed offsets below safe to read.
  if (plaintext.size() < kMinPhonePairingPlaintext) {
    return std::unexpected(PairingPlaintextError::kTooShort);
  }
  if (plaintext[0] != kPhonePairingPlaintextType) {
    return std::unexpected(PairingPlaintextError::kBadType);
  }
  PhonePairingPlaintext out;
  std::copy_n(plaintext.begin() + 1, 32, out.phone_pub.begin());
  out.phone_name.assign(plaintext.begin() + 33, plaintext.end());
  return out;
}

secret::SecretBytes encode_pc_pairing_plaintext(std::span<const std::uint8_t, 16> pairing_id,
                                                std::span<const std::uint8_t, 32> pc_static_public,
                                                std::span<const std::uint8_t, 32> phone_share) {
  secret::SecretBytes plain(kPcPairingPlaintextSize);
  plain[0] = kPcPairingPlaintextType;
  // Offsets 1, 17 and 49 give 1 + 16 + 32 + 32 = 81 bytes.
  std::copy(pairing_id.begin(), pairing_id.end(), plain.data() + 1);
  std::copy(pc_static_public.begin(), pc_static_public.end(), plain.data() + 17);
  std::copy(phone_share.begin(), phone_share.end(), plain.data() + 49);
  return plain;
}

Key32 x25519_public(std::span<const std::uint8_t, 32> secret) {
  auto key = crypto::x25519_public_key(secret);
  // A 32-byte secret is always a valid X25519 scalar; only a broken library gets here.
  if (!key) crypto::stop_process("X25519 public key cannot fail for a 32-byte secret");
  return *key;
}

std::expected<secret::SecretBytes, crypto::CryptoError> x25519_checked(
    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer_public) {
  return crypto::x25519_shared_secret(secret, peer_public);
}

// This returns true only when the agreement succeeds, and the secret itself is never handed back.
bool x25519_nonzero(std::span<const std::uint8_t, 32> secret,
                    std::span<const std::uint8_t, 32> peer_public) {
  // The shared secret wipes itself as it goes out of scope here.
  return crypto::x25519_shared_secret(secret, peer_public).has_value();
}

crypto::Digest hmac_sha256_parts(Bytes key, Bytes label, Bytes data) {
  // HMAC would hash a longer key first; no caller has one, so one showing up is a bug.
  if (key.size() > kHmacMaxKeySize) crypto::stop_process("HMAC-SHA256 key longer than 64 bytes");
  // Label and data go in as consecutive parts, so the MAC equals one taken over their plain
  // concatenation; the boundary between them is not part of the input.
  return crypto::hmac_sha256(key, {label, data});
}

}  // namespace pelmoran::proximity

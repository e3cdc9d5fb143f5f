#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/primitives.hpp"
#include "secret/secret_bytes.hpp"

// The phone link below the frames: messages cut into GATT chunks and put together again, the
// frame sizes, and the small key-agreement and MAC helpers that pairing and the session share.
namespace pelmoran::proximity {

using Bytes = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxMessagePayload = 4096;
inline constexpr std::size_t kMaxMessageBuffer = 2 + kMaxMessagePayload;
inline constexpr std::uint8_t kChunkMore = 0x00;
inline constexpr std::uint8_t kChunkLast = 0x01;

inline constexpr std::uint8_t kPhoneHandoffType = 0x20;
inline constexpr std::uint8_t kPcHandoffType = 0x21;
inline constexpr std::uint8_t kSealedPayloadType = 0x01;
inline constexpr std::uint8_t kPcSessionHelloType = 0x10;
inline constexpr std::uint8_t kPhoneSessionHelloType = 0x11;
inline constexpr std::uint8_t kPcConfirmationType = 0x12;
inline constexpr std::uint8_t kSessionVersion = 0x01;

inline constexpr std::size_t kHandoffFrameSize = 49;
inline constexpr std::size_t kPcSessionHelloSize = 66;
inline constexpr std::size_t kPhoneSessionHelloSize = 81;
inline constexpr std::size_t kPcConfirmationSize = 33;
inline constexpr std::size_t kMinSessionFrameSize = 24;

inline constexpr std::uint8_t kPhonePairingPlaintextType = 0x30;
inline constexpr std::uint8_t kPcPairingPlaintextType = 0x31;
inline constexpr std::size_t kMinPhonePairingPlaintext = 34;
inline constexpr std::size_t kPcPairingPlaintextSize = 81;

// Cuts one payload into indications for a connection whose largest PDU is `max_pdu`: each chunk
// is a flag byte (0x01 on the last) and up to max_pdu - 4 bytes (at least 1) of the length-prefixed
// message. A payload above 4,096 bytes gives nothing at all.
std::optional<std::vector<std::vector<std::uint8_t>>> split_message(Bytes payload,
                                                                    std::size_t max_pdu);

// Puts the phone's writes back together. Anything out of rule discards the partial message
// silently; the next write starts a new one.
class Reassembler {
 public:
  // A complete payload (possibly empty) once a write flagged last brings exactly the declared
  // length; nothing otherwise.
  std::optional<std::vector<std::uint8_t>> push(Bytes write);
  void reset() noexcept { buffer_.clear(); }
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

// What the phone put into its sealed pairing payload: its static public key and its name (UTF-8
// is the caller's check).
struct PhonePairingPlaintext {
  Key32 phone_pub{};
  std::string phone_name;
};

enum class PairingPlaintextError { kTooShort, kBadType };

std::expected<PhonePairingPlaintext, PairingPlaintextError> decode_phone_pairing_plaintext(
    Bytes plaintext);
// 0x31, pairing id, PC static public key, the phone's share: the 81 bytes the PC seals.
secret::SecretBytes encode_pc_pairing_plaintext(std::span<const std::uint8_t, 16> pairing_id,
                                                std::span<const std::uint8_t, 32> pc_static_public,
                                                std::span<const std::uint8_t, 32> phone_share);

Key32 x25519_public(std::span<const std::uint8_t, 32> secret);
// Fails when the agreement is all zeros (a low-order peer key); the failure carries no bytes.
std::expected<secret::SecretBytes, crypto::CryptoError> x25519_checked(
    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer_public);
bool x25519_nonzero(std::span<const std::uint8_t, 32> secret,
                    std::span<const std::uint8_t, 32> peer_public);
inline constexpr std::size_t kHmacMaxKeySize = 64;
// HMAC-SHA256 over the label and then the data. Stops the process for a key over 64 bytes.
crypto::Digest hmac_sha256_parts(Bytes key, Bytes label, Bytes data);

}  // namespace pelmoran::proximity

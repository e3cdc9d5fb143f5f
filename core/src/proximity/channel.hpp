#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "proximity/handshake.hpp"
#include "proximity/link.hpp"
#include "secret/secret_bytes.hpp"

// The established session's frames: an 8-byte big-endian counter, then XChaCha20-Poly1305 of one
// message under the direction's key, the nonce 16 zero bytes and the counter, the session
// transcript as associated data. Counters must arrive in order; anything else ends the session.
namespace pelmoran::proximity {

using Id16 = std::array<std::uint8_t, 16>;

struct Probe {  // PC to phone
  std::uint32_t sequence = 0;
  Id16 probe_id{};
};

struct ProbeReply {  // phone to PC
  std::uint32_t sequence = 0;
  Id16 probe_id{};
  std::int8_t rssi = 0;
  std::uint8_t level = 0;

  // The RSSI counts as a reading only from -119 to 126 dBm.
  std::optional<std::int8_t> reading() const;
  bool contact_flag() const { return (level & 0x04) != 0; }
  std::uint8_t contact_level() const { return static_cast<std::uint8_t>(level >> 4); }
};

struct UnlockRequest {  // PC to phone
  Id16 request_id{};
};

struct UnlockGrant {  // phone to PC
  Id16 request_id{};
  secret::SecretBytes share;  // the phone's 32-byte share of the vault key
};

struct Close {  // either way; the PC always sends reason 1
  std::uint8_t reason = 1;
};

using SessionMessage = std::variant<Probe, ProbeReply, UnlockRequest, UnlockGrant, Close>;

inline constexpr std::uint8_t kProbeKind = 0x01;
inline constexpr std::uint8_t kProbeReplyKind = 0x02;
inline constexpr std::uint8_t kUnlockRequestKind = 0x03;
inline constexpr std::uint8_t kUnlockGrantKind = 0x04;
inline constexpr std::uint8_t kCloseKind = 0x05;
inline constexpr std::size_t kProbeSize = 21;
inline constexpr std::size_t kProbeReplySize = 23;
inline constexpr std::size_t kUnlockRequestSize = 17;
inline constexpr std::size_t kUnlockGrantSize = 49;
inline constexpr std::size_t kCloseSize = 2;
inline constexpr std::uint8_t kPcCloseReason = 1;

enum class SessionRefusal {
  kShort,           // under 24 bytes
  kClosed,          // the session already refused a frame
  kCounter,         // not exactly the counter expected next
  kAuthentication,  // wrong key, transcript, counter bytes or a changed byte
  kLastCounter,     // the counter that has no successor
  kMsg,             // authenticated, but not one well-formed message: reason "msg"
};

// The reason text a refusal carries: "msg" for a bad message, none for the others.
std::optional<std::string_view> reason(SessionRefusal refusal);

// The plaintext of one message: kind byte and fields, at most 49 bytes.
secret::SecretBytes encode_session_message(const SessionMessage& message);
std::expected<SessionMessage, SessionRefusal> decode_session_message(Bytes plaintext);

// Every refusal closes the session for good.
std::expected<SessionMessage, SessionRefusal> open_session_frame(SessionKeys& session, Bytes frame);
// Whether the frame authenticates under the receive key at the counter expected next (and is not
// the last counter), with the session left exactly as it was: what proves a frame the phone's when
// it comes from a device whose writes the session does not take.
bool session_frame_opens(const SessionKeys& session, Bytes frame);
// Stops the process with "send counter exhausted" rather than use the last counter.
std::vector<std::uint8_t> seal_session_message(SessionKeys& session, const SessionMessage& message);

// HKDF-SHA256: salt the pairing id, keying material the PC's share then the phone's.
secret::SecretBytes derive_prox_vault_key(std::span<const std::uint8_t, 32> pc_share,
                                          std::span<const std::uint8_t, 32> phone_share,
                                          std::span<const std::uint8_t, 16> pairing_id);

}  // namespace pelmoran::proximity

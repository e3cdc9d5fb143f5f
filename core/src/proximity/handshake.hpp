#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "proximity/link.hpp"
#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// The session handshake: the PC's hello 0x10, the phone's hello 0x11 with its confirmation, the
// PC's confirmation 0x12; three X25519 agreements between the paired static keys and two fresh
// ephemeral keys give one key per direction.
namespace pelmoran::proximity {

inline constexpr std::size_t kSessionTranscriptSize = 201;
inline constexpr std::int64_t kFailureWindowMs = 60'000;
inline constexpr std::int64_t kFailureBlockMs = 60'000;

// What the PC keeps between sending its hello and the phone's answer. Move-only; its secrets are
// wiped when it is spent or dropped.
struct HandshakeState {
  secret::SecretBytes s_pc;  // 32
  Key32 phone_pub{};
  secret::SecretBytes ephemeral_secret;  // 32
  std::array<std::uint8_t, 16> pairing_id{};
  std::array<std::uint8_t, 16> hello_nonce{};
};

using SessionTranscript = std::array<std::uint8_t, kSessionTranscriptSize>;

class SessionKeys;
#ifdef PELMORAN_TESTING
struct SessionKeysTestAccess;
#endif

// The established session: keys for each direction and the counters that pick every nonce. It
// cannot be copied, and its counters start at 0 only in a new handshake; only the channel's
// sealing and opening move them.
class SessionKeys {
 public:
  SessionKeys(SessionKeys&&) noexcept = default;
  SessionKeys& operator=(SessionKeys&&) noexcept = default;
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  ~SessionKeys() = default;

  const SessionTranscript& transcript() const noexcept { return transcript_; }
  std::uint64_t send_counter() const noexcept { return send_counter_; }
  std::uint64_t recv_counter() const noexcept { return recv_counter_; }
  bool closed() const noexcept { return closed_; }

 private:
  SessionKeys(const SessionTranscript& transcript, secret::SecretBytes send_key,
              secret::SecretBytes recv_key)
      : transcript_(transcript), send_key_(std::move(send_key)), recv_key_(std::move(recv_key)) {}

  friend struct HandshakeAccess;
  friend struct ChannelAccess;
#ifdef PELMORAN_TESTING
  // Test binaries only: lets fault tests start a session near the counters' end.
  friend struct SessionKeysTestAccess;
#endif

  SessionTranscript transcript_{};
  secret::SecretBytes send_key_;  // PC to phone
  secret::SecretBytes recv_key_;  // phone to PC
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
  bool closed_ = false;
};

struct SessionEstablished {
  SessionKeys keys;
  std::array<std::uint8_t, kPcConfirmationSize> reply{};  // frame 0x12
};

enum class HandshakeError {
  kMalformed,  // not an 81-byte frame 0x11: restart, nothing counted
  kRejected,   // an all-zero agreement or a confirmation that does not match: counted
};

struct SessionFailureLimiter {
  std::optional<std::int64_t> blocked_until;
  std::vector<std::int64_t> failures;
};

// Copies the paired keys and draws a fresh ephemeral secret and nonce.
HandshakeState new_handshake_state(std::span<const std::uint8_t, 32> s_pc,
                                   std::span<const std::uint8_t, 32> phone_pub,
                                   std::span<const std::uint8_t, 16> pairing_id, Random& random);
// 0x10, version, pairing id, PC ephemeral public key, nonce.
std::array<std::uint8_t, kPcSessionHelloSize> build_pc_session_hello(const HandshakeState& state);

// A second state with the same secrets, for trying a hello without spending the first.
HandshakeState copy_handshake_state(const HandshakeState& state);

// Spends the state whatever the outcome.
std::expected<SessionEstablished, HandshakeError> accept_session_hello(HandshakeState state,
                                                                       Bytes frame);

// Records one rejected handshake; true while the phone is blocked.
bool note_session_failure(SessionFailureLimiter& limiter, std::int64_t now_ms);

}  // namespace pelmoran::proximity

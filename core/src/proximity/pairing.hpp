#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/uuid.hpp"
#include "proximity/link.hpp"
#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// The PC's side of the pairing handoff: the phone's frame 0x20 is taken once, within two minutes
// of the start, and gives the 6-digit comparison code and the pair key.
namespace pelmoran::proximity {

inline constexpr std::int64_t kHandoffWindowMs = 120'000;
inline constexpr std::size_t kHandoffTranscriptSize = 330;

struct HandoffResult {
  std::string transcript;        // 330 bytes of text, the sealed payloads' associated data
  secret::SecretBytes pair_key;  // 32 bytes
};

// Move-only: it holds the handoff secret and, after the handoff, the pair key; both are wiped.
struct PairingAttempt {
  std::string pc_name;
  secret::SecretBytes link_secret;  // 32 bytes
  std::array<std::uint8_t, 32> commitment{};
  codec::Uuid account_id;
  std::optional<HandoffResult> handoff;
  Key32 pc_public{};
  std::array<std::uint8_t, 16> pc_nonce{};
  std::int64_t started_ms = 0;
  std::optional<secret::SecretBytes> pc_secret;  // 32 bytes until the first handoff attempt
  bool used = false;
};

struct PendingPairing {
  PairingAttempt attempt;
  std::optional<std::string> code;
  std::optional<std::vector<std::uint8_t>> phone_payload;
  // The page confirmed it and its pairing is being sealed, with no lock held; it stays in place
  // until then, so that whatever ends it meanwhile (a cancel, the phone leaving) ends the pairing.
  bool confirming = false;
  // Its own among every attempt of the process: a confirmation finishes only the one it began.
  std::uint64_t id = 0;
  // The app's count of vault-page locks when the page began it: a lock since then ends it, so
  // that no pairing is made for a page that locked while it was under way.
  std::uint64_t vault_locks = 0;
};

struct HandoffReply {
  Key32 pc_public{};
  std::array<std::uint8_t, 16> pc_nonce{};
  std::string code;
};

enum class HandoffError {
  kExpired,       // "expired": too late, clock went back, or the attempt was already spent
  kHello,         // "hello": not a 49-byte frame 0x20
  kKeyAgreement,  // the phone's key gave an all-zero agreement; the page is told "decrypt"
};

// The note the page sees for a failed handoff.
std::string_view to_string(HandoffError error);

// A fresh attempt: random link secret, handoff key pair and nonce, and the commitment to the
// public key and nonce that the link carries.
PairingAttempt new_pairing_attempt(std::string pc_name, const codec::Uuid& account_id,
                                   std::int64_t now_ms, Random& random);
// 0x01, link secret, commitment, account id, PC name: the bytes behind "pelmoran-pair:".
secret::SecretBytes pairing_link_payload(const PairingAttempt& attempt);
std::array<std::uint8_t, 32> pairing_commitment(const Key32& pc_public,
                                                const std::array<std::uint8_t, 16>& pc_nonce);

std::expected<HandoffReply, HandoffError> accept_phone_handoff(PairingAttempt& attempt, Bytes frame,
                                                               std::int64_t now_ms);
std::array<std::uint8_t, kHandoffFrameSize> build_pc_handoff_frame(const HandoffReply& reply);
// Wipes the attempt's secrets now; destruction does the same.
void drop_pairing_attempt(PairingAttempt& attempt);

// The code as both screens show it: "123 456".
std::string handoff_code_text(std::uint32_t value);

}  // namespace pelmoran::proximity

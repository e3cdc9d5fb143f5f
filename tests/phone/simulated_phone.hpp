#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// A phone app written from docs/phone-protocol.md alone: it builds and checks its own frames with
// the crypto primitives and codecs, and shares no code with the PC's side of the protocol, so
// that the two meeting in a test shows that the document and the PC agree.
namespace pelmoran::testing {

using ByteVec = std::vector<std::uint8_t>;

enum class PhoneError {
  kBadLink,         // the scanned link payload is not version 1 or too short
  kBadFrame,        // wrong size or type byte
  kCommitment,      // frame 0x21 does not match the commitment in the link
  kKeyAgreement,    // an all-zero X25519 result
  kDecrypt,         // a sealed payload or session frame that does not open
  kWrongPairing,    // a PC hello for another pairing
  kConfirmation,    // the PC's confirmation does not match
  kCounter,         // a session frame out of order
  kUnexpectedKind,  // a session message the phone did not expect here
  kNoSession,       // no established session
};

// The labels exactly as the protocol document lists them.
namespace phone_labels {
inline constexpr char kCommitment[] = "pelmoran/v1/handoff-commit|";
inline constexpr char kHandoffTranscript[] = "pelmoran/v1/handoff/";
inline constexpr char kPurposeWord[] = "phone-pair";
inline constexpr char kTransportWord[] = "ble";
inline constexpr char kHandoffCode[] = "pelmoran/v1/handoff-code";
inline constexpr char kPairKey[] = "pelmoran/v1/pair-key";
inline constexpr char kSessionTranscript[] = "pelmoran/v1/session-hello";
inline constexpr char kSessionKeys[] = "pelmoran/v1/session-keys-kdf";
inline constexpr char kPhoneConfirm[] = "phone-confirm";
inline constexpr char kPcConfirm[] = "pc-confirm";
inline constexpr char kVaultKey[] = "pelmoran/v1/prox-vault";
}  // namespace phone_labels

struct PhoneProbe {
  std::uint32_t sequence = 0;
  std::array<std::uint8_t, 16> probe_id{};
};

class SimulatedPhone {
 public:
  SimulatedPhone(Random& random, std::string name);

  // Pairing, in the order the phone goes through it.
  std::expected<ByteVec, PhoneError> scan_link(std::span<const std::uint8_t> link_payload);
  std::expected<std::string, PhoneError> accept_pc_handoff(std::span<const std::uint8_t> frame);
  ByteVec sealed_payload();
  std::expected<void, PhoneError> accept_pc_payload(std::span<const std::uint8_t> sealed);

  // Takes a pairing as if the confirm step had run, for tests that start at the session.
  void adopt_pairing(std::span<const std::uint8_t, 16> pairing_id,
                     std::span<const std::uint8_t, 32> pc_static_public,
                     std::span<const std::uint8_t, 32> share);

  // Session handshake with mirrored roles.
  std::expected<ByteVec, PhoneError> answer_session_hello(std::span<const std::uint8_t> frame);
  std::expected<void, PhoneError> accept_pc_confirmation(std::span<const std::uint8_t> frame);

  // Session messages.
  std::expected<PhoneProbe, PhoneError> open_probe(std::span<const std::uint8_t> frame);
  // The kind byte of the next session message, which stays to be opened, for a phone that does
  // not know what comes.
  std::expected<std::uint8_t, PhoneError> peek_kind(std::span<const std::uint8_t> frame);
  ByteVec probe_reply(const PhoneProbe& probe, std::int8_t rssi, std::uint8_t level);
  // Opens an unlock request and answers with the share that pairing gave the phone.
  std::expected<ByteVec, PhoneError> grant_unlock(std::span<const std::uint8_t> frame);
  std::expected<std::uint8_t, PhoneError> open_close(std::span<const std::uint8_t> frame);
  ByteVec close(std::uint8_t reason);
  // Seals any plaintext at the next counter, or at the counter given, for fault tests.
  ByteVec seal_raw(std::span<const std::uint8_t> plaintext,
                   std::optional<std::uint64_t> counter = std::nullopt);
  std::expected<secret::SecretBytes, PhoneError> open_raw(std::span<const std::uint8_t> frame);
  // Moves both counters of the established session, for frames pinned far from counter 0.
  void set_counters(std::uint64_t send, std::uint64_t recv) {
    send_counter_ = send;
    recv_counter_ = recv;
  }

  // The phone's writes for one message, cut for a link whose largest PDU is `max_pdu`.
  static std::vector<ByteVec> chunk(std::span<const std::uint8_t> payload, std::size_t max_pdu);
  // Collects the PC's indications; a whole message once the last one arrives.
  std::optional<ByteVec> receive_indication(std::span<const std::uint8_t> indication);

  const std::string& code() const { return code_; }
  const std::array<std::uint8_t, 16>& pairing_id() const { return pairing_id_; }
  const std::array<std::uint8_t, 32>& static_public() const { return static_public_; }
  // What the phone computes for the vault key from the pairing's shares (for agreement tests).
  secret::SecretBytes vault_key_for(std::span<const std::uint8_t, 32> pc_share) const;
  const secret::SecretBytes& share() const { return share_; }
  // Breaks the stored share, as a phone with a damaged store would.
  void corrupt_share() { share_[0] ^= 0x01; }

 private:
  Random& random_;
  std::string name_;
  secret::SecretBytes static_secret_;
  std::array<std::uint8_t, 32> static_public_{};

  // From the link.
  secret::SecretBytes link_secret_;
  std::array<std::uint8_t, 32> commitment_{};
  std::array<std::uint8_t, 16> account_id_{};
  std::string pc_name_;
  // Handoff.
  secret::SecretBytes handoff_secret_;
  std::array<std::uint8_t, 32> handoff_public_{};
  std::array<std::uint8_t, 16> handoff_nonce_{};
  std::string handoff_transcript_;
  secret::SecretBytes pair_key_;
  std::string code_;
  // Pairing result.
  std::array<std::uint8_t, 16> pairing_id_{};
  std::array<std::uint8_t, 32> pc_static_public_{};
  secret::SecretBytes share_;
  // Session.
  ByteVec session_transcript_;
  secret::SecretBytes send_key_;  // phone to PC
  secret::SecretBytes recv_key_;  // PC to phone
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
  bool established_ = false;
  ByteVec rx_;
};

}  // namespace pelmoran::testing

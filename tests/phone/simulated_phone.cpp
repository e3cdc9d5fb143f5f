/*
 * The simulated phone's half of pairing and of each session. scan_link reads the PC's pairing link
 * and answers with a fresh handoff key and nonce; accept_pc_handoff checks the PC's key against
 * the link's commitment and derives the six-digit code and a pair key; sealed_payload and
 * accept_pc_payload then trade static keys and the share under that pair key. answer_session_hello
 * derives send and receive keys from three X25519 agreements, and accept_pc_confirmation sets
 * established_, which every open_raw needs. chunk and receive_indication frame whole messages for
 * writes and indications with a two-byte length and a last-chunk flag.
 */
#include "phone/simulated_phone.hpp"

#include <algorithm>
#include <cstring>

#include "codec/codec.hpp"
#include "codec/uuid.hpp"
#include "crypto/primitives.hpp"

namespace pelmoran::testing {
namespace {

using crypto::as_bytes;
using Span = std::span<const std::uint8_t>;

Span label(const char* text) { return as_bytes(std::string_view(text)); }

// Only the last eight of the 24 nonce bytes vary, holding the counter big-endian: counter 1 leaves
// bytes 16 to 22 zero and sets byte 23 to 1. seal_raw sends exactly these eight bytes, and
// open_raw rebuilds the nonce from them.
std::array<std::uint8_t, 24> session_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 24> nonce{};
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// The public key is taken straight from the result, with no error path.
std::array<std::uint8_t, 32> public_of(const secret::SecretBytes& secret) {
  return *crypto::x25519_public_key(secret.span());
}

void append(ByteVec& out, Span bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

SimulatedPhone::SimulatedPhone(Random& random, std::string name)
    : random_(random), name_(std::move(name)), static_secret_(32) {
  random_.fill(static_secret_.span());
  static_public_ = public_of(static_secret_);
}

std::expected<ByteVec, PhoneError> SimulatedPhone::scan_link(Span link) {
  // 0x01, link secret (32), commitment (32), account id (16), PC name (the rest).
  if (link.size() < 81 || link[0] != 0x01) return std::unexpected(PhoneError::kBadLink);
  link_secret_ = secret::SecretBytes(link.subspan(1, 32));
  std::copy_n(link.begin() + 33, 32, commitment_.begin());
  std::copy_n(link.begin() + 65, 16, account_id_.begin());
  pc_name_.assign(link.begin() + 81, link.end());

  // Each scan draws a new handoff key pair and nonce; the returned frame is 0x20, the handoff
  // public key, then the nonce.
  handoff_secret_ = secret::SecretBytes(32);
  random_.fill(handoff_secret_.span());
  handoff_public_ = public_of(handoff_secret_);
  random_.fill(handoff_nonce_);
  ByteVec frame{0x20};
  append(frame, handoff_public_);
  append(frame, handoff_nonce_);
  return frame;
}

std::expected<std::string, PhoneError> SimulatedPhone::accept_pc_handoff(Span frame) {
  // 49 is the kind byte, the PC's 32-byte key and its 16-byte nonce.
  if (frame.size() != 49 || frame[0] != 0x21) return std::unexpected(PhoneError::kBadFrame);
  const Span pc_public = frame.subspan(1, 32);
  const Span pc_nonce = frame.subspan(33, 16);
  // The PC's key and nonce must hash, with the commitment label, to the commitment read from the
  // link, so only the key that the link committed to gets as far as key agreement.
  const auto expected_commitment =
      crypto::sha256({label(phone_labels::kCommitment), pc_public, pc_nonce});
  if (!crypto::constant_time_equal(expected_commitment, commitment_)) {
    return std::unexpected(PhoneError::kCommitment);
  }

  codec::Uuid account;
  account.bytes = account_id_;
  const auto link_hash = crypto::sha256({link_secret_.span()});
  // The label and purpose word are joined with no separator, then each field follows a "|", the
  // third being a nil UUID. The PC must build the same bytes: the hash salts both derivations, and
  // the whole string is the associated data of both sealed payloads.
  std::string t = std::string(phone_labels::kHandoffTranscript) + phone_labels::kPurposeWord;
  t += "|" + std::string(phone_labels::kTransportWord);
  t += "|" + codec::to_string(codec::Uuid{});
  t += "|" + codec::to_string(account);
  t += "|" + codec::base64url_encode(commitment_);
  t += "|" + codec::base64url_encode(pc_public);
  t += "|" + codec::base64url_encode(pc_nonce);
  t += "|" + codec::base64url_encode(handoff_public_);
  t += "|" + codec::base64url_encode(handoff_nonce_);
  t += "|" + codec::base64url_encode(link_hash);
  handoff_transcript_ = t;

  auto shared = crypto::x25519_shared_secret(handoff_secret_.span(), pc_public);
  // The handoff secret is cleared before the result is checked, so it is gone after a failed
  // agreement too.
  handoff_secret_.clear();
  if (!shared) return std::unexpected(PhoneError::kKeyAgreement);
  const auto salt = crypto::sha256({as_bytes(handoff_transcript_)});
  auto code = crypto::hkdf_sha256(shared->span(), salt, label(phone_labels::kHandoffCode), 4);
  pair_key_ =
      std::move(*crypto::hkdf_sha256(shared->span(), salt, label(phone_labels::kPairKey), 32));
  // The four code bytes are read big-endian, reduced modulo one million and printed as two
  // zero-padded halves: bytes 00 01 E2 40 give 123456, shown as "123 456".
  const std::uint32_t value =
      ((std::uint32_t{(*code)[0]} << 24) | (std::uint32_t{(*code)[1]} << 16) |
       (std::uint32_t{(*code)[2]} << 8) | (*code)[3]) %
      1'000'000;
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", value / 1000, value % 1000);
  code_ = text;
  return code_;
}

// The frame is 0x01, a random 24-byte nonce, then the sealed 0x30, static public key and name,
// with the handoff transcript as associated data.
ByteVec SimulatedPhone::sealed_payload() {
  ByteVec plain{0x30};
  append(plain, static_public_);
  append(plain, as_bytes(name_));
  std::array<std::uint8_t, 24> nonce{};
  random_.fill(nonce);
  auto sealed =
      crypto::xchacha20poly1305_seal(pair_key_.span(), nonce, as_bytes(handoff_transcript_), plain);
  ByteVec out{0x01};
  append(out, nonce);
  append(out, *sealed);
  return out;
}

std::expected<void, PhoneError> SimulatedPhone::accept_pc_payload(Span sealed) {
  // 122 is 1 + 24-byte nonce + 81-byte plaintext + 16-byte tag. The plaintext is 0x31, a 16-byte
  // pairing id, the PC's 32-byte static key and a 32-byte share.
  if (sealed.size() != 122 || sealed[0] != 0x01) return std::unexpected(PhoneError::kBadFrame);
  auto plain = crypto::xchacha20poly1305_open(pair_key_.span(), sealed.subspan(1, 24),
                                              as_bytes(handoff_transcript_), sealed.subspan(25));
  if (!plain) return std::unexpected(PhoneError::kDecrypt);
  if (plain->size() != 81 || (*plain)[0] != 0x31) return std::unexpected(PhoneError::kBadFrame);
  std::copy_n(plain->data() + 1, 16, pairing_id_.begin());
  std::copy_n(plain->data() + 17, 32, pc_static_public_.begin());
  share_ = secret::SecretBytes(plain->span().subspan(49, 32));
  // The pair key is cleared only on success, so a payload that fails to open leaves it in place
  // for another one.
  pair_key_.clear();
  return {};
}

// Sets the three fields accept_pc_payload would set, without a pairing exchange, so sessions can
// start for a pairing made elsewhere.
void SimulatedPhone::adopt_pairing(std::span<const std::uint8_t, 16> pairing_id,
                                   std::span<const std::uint8_t, 32> pc_static_public,
                                   std::span<const std::uint8_t, 32> share) {
  std::copy(pairing_id.begin(), pairing_id.end(), pairing_id_.begin());
  std::copy(pc_static_public.begin(), pc_static_public.end(), pc_static_public_.begin());
  share_ = secret::SecretBytes(share);
}

std::expected<ByteVec, PhoneError> SimulatedPhone::answer_session_hello(Span frame) {
  // A hello is 0x10, the byte 0x01, the 16-byte pairing id, the PC's 32-byte ephemeral key and its
  // 16-byte nonce: 66 bytes.
  if (frame.size() != 66 || frame[0] != 0x10 || frame[1] != 0x01) {
    return std::unexpected(PhoneError::kBadFrame);
  }
  if (!std::equal(pairing_id_.begin(), pairing_id_.end(), frame.begin() + 2)) {
    return std::unexpected(PhoneError::kWrongPairing);
  }
  const Span pc_ephemeral = frame.subspan(18, 32);
  const Span pc_nonce = frame.subspan(50, 16);
  secret::SecretBytes ephemeral(32);
  random_.fill(ephemeral.span());
  const auto ephemeral_public = public_of(ephemeral);
  std::array<std::uint8_t, 16> nonce{};
  random_.fill(nonce);

  // The order of these fields is part of both the key salt and the confirmations, so it must match
  // the PC's byte for byte.
  session_transcript_.clear();
  append(session_transcript_, label(phone_labels::kSessionTranscript));
  append(session_transcript_, pairing_id_);
  append(session_transcript_, pc_static_public_);
  append(session_transcript_, static_public_);
  append(session_transcript_, pc_ephemeral);
  append(session_transcript_, pc_nonce);
  append(session_transcript_, ephemeral_public);
  append(session_transcript_, nonce);

  // The PC's three agreements seen from this side: ephemeral-ephemeral, the PC's ephemeral with
  // our static key, the PC's static key with our ephemeral.
  secret::SecretBytes ikm;
  // Each pair puts our secret with their public key, so the PC, using the mirrored pairs, reaches
  // the same 96 bytes of input key.
  for (const auto& [ours, theirs] : {std::pair{Span(ephemeral.span()), pc_ephemeral},
                                     std::pair{Span(static_secret_.span()), pc_ephemeral},
                                     std::pair{Span(ephemeral.span()), Span(pc_static_public_)}}) {
    auto shared = crypto::x25519_shared_secret(ours, theirs);
    if (!shared) return std::unexpected(PhoneError::kKeyAgreement);
    ikm.append(shared->span());
  }
  const auto salt = crypto::sha256({session_transcript_});
  auto keys = crypto::hkdf_sha256(ikm.span(), salt, label(phone_labels::kSessionKeys), 64);
  // The first 32 bytes send and the last 32 receive; the PC must use them the other way round.
  // Resetting both counters and established_ makes every frame of the earlier session fail until
  // the PC's confirmation arrives.
  send_key_ = secret::SecretBytes(keys->span().first(32));
  recv_key_ = secret::SecretBytes(keys->span().subspan(32));
  send_counter_ = 0;
  recv_counter_ = 0;
  established_ = false;

  // The reply is 0x11, the ephemeral public key, the nonce and this HMAC: 81 bytes.
  const auto confirmation = crypto::hmac_sha256(
      send_key_.span(), {label(phone_labels::kPhoneConfirm), session_transcript_});
  ByteVec out{0x11};
  append(out, ephemeral_public);
  append(out, nonce);
  append(out, confirmation);
  return out;
}

std::expected<void, PhoneError> SimulatedPhone::accept_pc_confirmation(Span frame) {
  if (frame.size() != 33 || frame[0] != 0x12) return std::unexpected(PhoneError::kBadFrame);
  // The check uses the receive key and the PC's label, so the phone's own confirmation sent back
  // to it does not pass.
  const auto expected =
      crypto::hmac_sha256(recv_key_.span(), {label(phone_labels::kPcConfirm), session_transcript_});
  if (!crypto::constant_time_equal(expected, frame.subspan(1))) {
    return std::unexpected(PhoneError::kConfirmation);
  }
  established_ = true;
  return {};
}

// With an explicit counter the frame is sealed at that value and send_counter_ stays as it was;
// without one, the current counter is used and then advanced. The frame is the eight counter
// bytes, then ciphertext and tag.
ByteVec SimulatedPhone::seal_raw(Span plaintext, std::optional<std::uint64_t> counter) {
  const std::uint64_t c = counter.value_or(send_counter_);
  if (!counter) ++send_counter_;
  const auto nonce = session_nonce(c);
  auto sealed =
      crypto::xchacha20poly1305_seal(send_key_.span(), nonce, session_transcript_, plaintext);
  ByteVec frame(nonce.begin() + 16, nonce.end());
  append(frame, *sealed);
  return frame;
}

std::expected<secret::SecretBytes, PhoneError> SimulatedPhone::open_raw(Span frame) {
  if (!established_) return std::unexpected(PhoneError::kNoSession);
  // 24 is the eight counter bytes plus the 16-byte tag, the length of a frame with no plaintext.
  if (frame.size() < 24) return std::unexpected(PhoneError::kBadFrame);
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c = (c << 8) | frame[static_cast<std::size_t>(i)];
  // The counter must equal the next expected value exactly; a repeated or skipped frame fails, and
  // only a frame that opens moves recv_counter_ forward.
  if (c != recv_counter_) return std::unexpected(PhoneError::kCounter);
  auto plain = crypto::xchacha20poly1305_open(recv_key_.span(), session_nonce(c),
                                              session_transcript_, frame.subspan(8));
  if (!plain) return std::unexpected(PhoneError::kDecrypt);
  ++recv_counter_;
  return std::move(*plain);
}

std::expected<std::uint8_t, PhoneError> SimulatedPhone::peek_kind(Span frame) {
  auto plain = open_raw(frame);
  if (!plain) return std::unexpected(plain.error());
  // Stepping the counter back lets the same frame be opened again by open_probe or grant_unlock
  // after its kind is known.
  --recv_counter_;
  if (plain->size() == 0) return std::unexpected(PhoneError::kUnexpectedKind);
  return (*plain)[0];
}

std::expected<PhoneProbe, PhoneError> SimulatedPhone::open_probe(Span frame) {
  auto plain = open_raw(frame);
  if (!plain) return std::unexpected(plain.error());
  // 21 bytes: kind 0x01, a big-endian 4-byte sequence and a 16-byte probe id.
  if (plain->size() != 21 || (*plain)[0] != 0x01)
    return std::unexpected(PhoneError::kUnexpectedKind);
  PhoneProbe probe;
  for (int i = 1; i <= 4; ++i)
    probe.sequence = (probe.sequence << 8) | (*plain)[static_cast<std::size_t>(i)];
  std::copy_n(plain->data() + 5, 16, probe.probe_id.begin());
  return probe;
}

// The reply is 0x02, the sequence, the probe id, rssi as one two's-complement byte (-50 becomes
// 0xCE) and the level: 23 bytes, sealed at the next send counter.
ByteVec SimulatedPhone::probe_reply(const PhoneProbe& probe, std::int8_t rssi, std::uint8_t level) {
  ByteVec plain{0x02, static_cast<std::uint8_t>(probe.sequence >> 24),
                static_cast<std::uint8_t>(probe.sequence >> 16),
                static_cast<std::uint8_t>(probe.sequence >> 8),
                static_cast<std::uint8_t>(probe.sequence)};
  append(plain, probe.probe_id);
  plain.push_back(static_cast<std::uint8_t>(rssi));
  plain.push_back(level);
  return seal_raw(plain);
}

std::expected<ByteVec, PhoneError> SimulatedPhone::grant_unlock(Span frame) {
  auto plain = open_raw(frame);
  if (!plain) return std::unexpected(plain.error());
  // A request is 0x03 and a 16-byte id; the grant, 0x04, that id and the share, is built in
  // SecretBytes before sealing.
  if (plain->size() != 17 || (*plain)[0] != 0x03)
    return std::unexpected(PhoneError::kUnexpectedKind);
  secret::SecretBytes grant(1);
  grant[0] = 0x04;
  grant.append(plain->span().subspan(1, 16));
  grant.append(share_.span());
  return seal_raw(grant.span());
}

std::expected<std::uint8_t, PhoneError> SimulatedPhone::open_close(Span frame) {
  auto plain = open_raw(frame);
  if (!plain) return std::unexpected(plain.error());
  if (plain->size() != 2 || (*plain)[0] != 0x05)
    return std::unexpected(PhoneError::kUnexpectedKind);
  return (*plain)[1];
}

ByteVec SimulatedPhone::close(std::uint8_t reason) {
  const ByteVec plain{0x05, reason};
  return seal_raw(plain);
}

// Each write is a flag byte, 1 on the last piece, then up to max_pdu - 4 bytes of the
// length-prefixed message. For 300 bytes at 185: the message is 302 bytes, the pieces 181 and 121,
// the writes 182 and 122 bytes. A max_pdu of 4 or less gives one-byte pieces, and the prefix keeps
// only the low 16 bits of the length.
std::vector<ByteVec> SimulatedPhone::chunk(Span payload, std::size_t max_pdu) {
  ByteVec message{static_cast<std::uint8_t>(payload.size() >> 8),
                  static_cast<std::uint8_t>(payload.size())};
  append(message, payload);
  const std::size_t piece = max_pdu > 4 ? std::max<std::size_t>(max_pdu - 4, 1) : 1;
  std::vector<ByteVec> writes;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    const std::size_t n = std::min(piece, message.size() - at);
    ByteVec write{static_cast<std::uint8_t>(at + n == message.size() ? 0x01 : 0x00)};
    write.insert(write.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                 message.begin() + static_cast<std::ptrdiff_t>(at + n));
    writes.push_back(std::move(write));
  }
  return writes;
}

// An empty indication, or a flag above 1, drops any partial message, which is how a new link
// starts clean. Flag 0 only gathers bytes; flag 1 ends the message, which is returned only if its
// length matches the prefix and is dropped otherwise.
std::optional<ByteVec> SimulatedPhone::receive_indication(Span indication) {
  if (indication.empty() || indication[0] > 1) {
    rx_.clear();
    return std::nullopt;
  }
  append(rx_, indication.subspan(1));
  if (indication[0] == 0) return std::nullopt;
  ByteVec message;
  if (rx_.size() >= 2 && rx_.size() == 2 + ((std::size_t{rx_[0]} << 8) | rx_[1])) {
    message.assign(rx_.begin() + 2, rx_.end());
    rx_.clear();
    return message;
  }
  rx_.clear();
  return std::nullopt;
}

// The vault key needs both shares, the PC's first, salted with the pairing id; it reads the
// phone's state without changing it.
secret::SecretBytes SimulatedPhone::vault_key_for(
    std::span<const std::uint8_t, 32> pc_share) const {
  secret::SecretBytes ikm(pc_share);
  ikm.append(share_.span());
  return std::move(
      *crypto::hkdf_sha256(ikm.span(), pairing_id_, label(phone_labels::kVaultKey), 32));
}

}  // namespace pelmoran::testing

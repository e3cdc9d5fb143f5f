/*
 * Runs the PC side of the phone pairing handoff. new_pairing_attempt draws the handoff key pair,
 * nonce and link secret and commits to the public key and nonce, and pairing_link_payload packs
 * those values for the phone. accept_phone_handoff takes the phone's 49-byte frame once, within
 * the window. It derives a six-digit code and a pair key from an X25519 agreement salted by a
 * transcript hash and stores both on the attempt. build_pc_handoff_frame answers the phone, and
 * drop_pairing_attempt clears the secret state.
 */
#include "proximity/pairing.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "proximity/labels.hpp"
#include "proximity/saturating.hpp"

namespace pelmoran::proximity {
namespace {

std::string handoff_transcript(const PairingAttempt& attempt, Bytes phone_public,
                               Bytes phone_nonce) {
  // The link secret enters the transcript only as its SHA-256, never in the clear.
  const auto link_hash = crypto::sha256({attempt.link_secret.span()});
  std::string t;
  t.reserve(kHandoffTranscriptSize);
  t += labels::kHandoffTranscript;
  t += labels::kPurposeWord;
  t += '|';
  t += labels::kTransportWord;
  t += '|';
  // Field order and the '|' separators are part of the derivation: any change alters the salt and
  // so both the code and the pair key. A default Uuid fills this slot.
  t += codec::to_string(codec::Uuid{});
  t += '|';
  t += codec::to_string(attempt.account_id);
  for (const Bytes field : {Bytes(attempt.commitment), Bytes(attempt.pc_public),
                            Bytes(attempt.pc_nonce), phone_public, phone_nonce, Bytes(link_hash)}) {
    t += '|';
    t += codec::base64url_encode(field);
  }
  return t;
}

}  // namespace

std::string_view to_string(HandoffError error) {
  switch (error) {
    case HandoffError::kExpired:
      return "expired";
    case HandoffError::kHello:
      return "hello";
    case HandoffError::kKeyAgreement:
      return "decrypt";
  }
  // A value outside the enum also maps to "decrypt".
  return "decrypt";
}

std::array<std::uint8_t, 32> pairing_commitment(const Key32& pc_public,
                                                const std::array<std::uint8_t, 16>& pc_nonce) {
  return crypto::sha256({crypto::as_bytes(labels::kCommitment), pc_public, pc_nonce});
}

PairingAttempt new_pairing_attempt(std::string pc_name, const codec::Uuid& account_id,
                                   std::int64_t now_ms, Random& random) {
  PairingAttempt a;
  a.pc_name = std::move(pc_name);
  // The order of the draws is fixed, so that a scripted generator gives every implementation of
  // the pairing start the same values: handoff secret, nonce, link secret.
  secret::SecretBytes pc_secret(32);
  random.fill(pc_secret.span());
  random.fill(a.pc_nonce);
  a.link_secret = secret::SecretBytes(32);
  random.fill(a.link_secret.span());
  // Only the public key is derived here; the secret moves into the attempt for a single later
  // agreement.
  a.pc_public = x25519_public(std::span<const std::uint8_t, 32>(pc_secret.data(), 32));
  a.pc_secret = std::move(pc_secret);
  a.commitment = pairing_commitment(a.pc_public, a.pc_nonce);
  a.account_id = account_id;
  a.started_ms = now_ms;
  return a;
}

secret::SecretBytes pairing_link_payload(const PairingAttempt& attempt) {
  // The layout is 0x01, the link secret, the commitment, the account id bytes, then the PC name
  // with no length, so the name runs to the end.
  secret::SecretBytes out(1);
  out[0] = 0x01;
  out.append(attempt.link_secret.span());
  out.append(attempt.commitment);
  out.append(attempt.account_id.bytes);
  out.append(crypto::as_bytes(attempt.pc_name));
  return out;
}

std::string handoff_code_text(std::uint32_t value) {
  // Example: 4,294,967,295 becomes 967,295 and reads "967 295"; leading zeros stay, so 42 reads
  // "000 042".
  value %= 1'000'000;
  std::string text = "000 000";
  const std::uint32_t high = value / 1000;
  const std::uint32_t low = value % 1000;
  text[0] = static_cast<char>('0' + high / 100);
  text[1] = static_cast<char>('0' + high / 10 % 10);
  text[2] = static_cast<char>('0' + high % 10);
  text[4] = static_cast<char>('0' + low / 100);
  text[5] = static_cast<char>('0' + low / 10 % 10);
  text[6] = static_cast<char>('0' + low % 10);
  return text;
}

std::expected<HandoffReply, HandoffError> accept_phone_handoff(PairingAttempt& attempt, Bytes frame,
                                                               std::int64_t now_ms) {
  const std::int64_t started = attempt.started_ms;
  // Whatever follows, the handoff secret is used at most once.
  secret::SecretBytes pc_secret;
  // The secret leaves the attempt before any check, so a failed, expired or repeated call still
  // uses it up.
  if (attempt.pc_secret) pc_secret = std::move(*attempt.pc_secret);
  attempt.pc_secret.reset();
  // A clock earlier than the start counts as expired, not as inside the window.
  if (now_ms < started || attempt.used) {
    attempt.used = true;
    return std::unexpected(HandoffError::kExpired);
  }
  attempt.used = true;
  // A missing or wrong-sized secret is also reported as expired.
  if (saturating_sub(now_ms, started) > kHandoffWindowMs || pc_secret.size() != 32) {
    return std::unexpected(HandoffError::kExpired);
  }
  // The frame is type 0x20, the phone's 32-byte public key, then a 16-byte nonce.
  if (frame.size() != kHandoffFrameSize || frame[0] != kPhoneHandoffType) {
    return std::unexpected(HandoffError::kHello);
  }
  const std::span<const std::uint8_t, 32> phone_public(frame.data() + 1, 32);
  const Bytes phone_nonce = frame.subspan(33, 16);

  std::string transcript = handoff_transcript(attempt, phone_public, phone_nonce);
  auto shared =
      x25519_checked(std::span<const std::uint8_t, 32>(pc_secret.data(), 32), phone_public);
  if (!shared) return std::unexpected(HandoffError::kKeyAgreement);

  // Both outputs use the same agreement and the same transcript-hash salt; only their distinct
  // labels separate the code from the pair key.
  auto salt = crypto::sha256({crypto::as_bytes(transcript)});
  auto code_bytes =
      crypto::hkdf_sha256(shared->span(), salt, crypto::as_bytes(labels::kHandoffCode), 4);
  auto pair_key = crypto::hkdf_sha256(shared->span(), salt, crypto::as_bytes(labels::kPairKey), 32);
  sodium_memzero(salt.data(), salt.size());
  if (!code_bytes || !pair_key) return std::unexpected(HandoffError::kKeyAgreement);
  // The four HKDF bytes are read as a big-endian number and reduced to six digits for display.
  const std::uint32_t value =
      (std::uint32_t{(*code_bytes)[0]} << 24) | (std::uint32_t{(*code_bytes)[1]} << 16) |
      (std::uint32_t{(*code_bytes)[2]} << 8) | std::uint32_t{(*code_bytes)[3]};

  attempt.handoff.reset();  // wipes an earlier pair key
  // The transcript is kept next to the pair key on the attempt.
  attempt.handoff = HandoffResult{std::move(transcript), std::move(*pair_key)};
  HandoffReply reply;
  reply.pc_public = attempt.pc_public;
  reply.pc_nonce = attempt.pc_nonce;
  reply.code = handoff_code_text(value % 1'000'000);
  return reply;
}

// This mirrors the phone's frame: 0x21, then the PC public key at offset 1 and the nonce at offset
// 33.
std::array<std::uint8_t, kHandoffFrameSize> build_pc_handoff_frame(const HandoffReply& reply) {
  std::array<std::uint8_t, kHandoffFrameSize> frame{};
  frame[0] = kPcHandoffType;
  std::copy(reply.pc_public.begin(), reply.pc_public.end(), frame.begin() + 1);
  std::copy(reply.pc_nonce.begin(), reply.pc_nonce.end(), frame.begin() + 33);
  return frame;
}

// This clears the name, the secret, the handoff result and the link secret; the commitment, nonce
// and used flag stay.
void drop_pairing_attempt(PairingAttempt& attempt) {
  attempt.pc_name.clear();
  attempt.pc_name.shrink_to_fit();
  attempt.pc_secret.reset();
  attempt.handoff.reset();
  attempt.link_secret.clear();
}

}  // namespace pelmoran::proximity

/*
 * Runs the PC's half of the session handshake. new_handshake_state draws a fresh ephemeral secret
 * and nonce, build_pc_session_hello puts them in the PC's hello, and the state then waits for the
 * phone's answer. accept_session_hello checks that answer and turns it into one key per direction
 * plus the PC's confirmation frame, and copy_handshake_state lets a caller try an answer without
 * spending its state. note_session_failure counts rejected answers and blocks after three within a
 * minute.
 */
#include "proximity/handshake.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "crypto/primitives.hpp"
#include "proximity/labels.hpp"
#include "proximity/saturating.hpp"

namespace pelmoran::proximity {

// A friend of SessionKeys, so accept_session_hello can reach its private constructor.
struct HandshakeAccess {
  static SessionKeys make(const SessionTranscript& transcript, secret::SecretBytes send_key,
                          secret::SecretBytes recv_key) {
    return SessionKeys(transcript, std::move(send_key), std::move(recv_key));
  }
};

namespace {

using Span32 = std::span<const std::uint8_t, 32>;

Span32 span32(const secret::SecretBytes& bytes) { return Span32(bytes.data(), 32); }

}  // namespace

HandshakeState new_handshake_state(std::span<const std::uint8_t, 32> s_pc,
                                   std::span<const std::uint8_t, 32> phone_pub,
                                   std::span<const std::uint8_t, 16> pairing_id, Random& random) {
  HandshakeState state;
  state.s_pc = secret::SecretBytes(s_pc);
  std::copy(phone_pub.begin(), phone_pub.end(), state.phone_pub.begin());
  state.ephemeral_secret = secret::SecretBytes(32);
  random.fill(state.ephemeral_secret.span());
  std::copy(pairing_id.begin(), pairing_id.end(), state.pairing_id.begin());
  random.fill(state.hello_nonce);
  return state;
}

std::array<std::uint8_t, kPcSessionHelloSize> build_pc_session_hello(const HandshakeState& state) {
  std::array<std::uint8_t, kPcSessionHelloSize> frame{};
  frame[0] = kPcSessionHelloType;
  frame[1] = kSessionVersion;
  std::copy(state.pairing_id.begin(), state.pairing_id.end(), frame.begin() + 2);
  const Key32 ephemeral_public = x25519_public(span32(state.ephemeral_secret));
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), frame.begin() + 18);
  std::copy(state.hello_nonce.begin(), state.hello_nonce.end(), frame.begin() + 50);
  return frame;
}

HandshakeState copy_handshake_state(const HandshakeState& state) {
  return HandshakeState{state.s_pc.clone(), state.phone_pub, state.ephemeral_secret.clone(),
                        state.pairing_id, state.hello_nonce};
}

std::expected<SessionEstablished, HandshakeError> accept_session_hello(HandshakeState state,
                                                                       Bytes frame) {
  // `state` is ours now and wipes its secrets on every return below.
  if (frame.size() != kPhoneSessionHelloSize || frame[0] != kPhoneSessionHelloType) {
    return std::unexpected(HandshakeError::kMalformed);
  }
  // Offsets, valid after the 81-byte size check: ephemeral key 1–32, nonce 33–48, confirmation
  // 49–80.
  const Span32 phone_ephemeral(frame.data() + 1, 32);
  const Bytes phone_nonce = frame.subspan(33, 16);
  const Bytes phone_confirmation = frame.subspan(49, 32);

  const Key32 pc_static_public = x25519_public(span32(state.s_pc));
  const Key32 pc_ephemeral_public = x25519_public(span32(state.ephemeral_secret));
  SessionTranscript transcript{};
  {
    auto out = transcript.begin();
    // The phone must join the same parts in the same order, or the salt and both confirmations
    // differ.
    for (const Bytes part :
         {crypto::as_bytes(labels::kSessionTranscript), Bytes(state.pairing_id),
          Bytes(pc_static_public), Bytes(state.phone_pub), Bytes(pc_ephemeral_public),
          Bytes(state.hello_nonce), Bytes(phone_ephemeral), phone_nonce}) {
      out = std::copy(part.begin(), part.end(), out);
    }
  }

  secret::SecretBytes ikm(96);
  std::size_t filled = 0;
  // The three agreements are ephemeral with ephemeral, the PC's ephemeral key with the phone's
  // static key, and the PC's static key with the phone's ephemeral key. The last two tie the keys
  // to both paired static secrets, and any agreement that x25519_checked refuses ends as
  // kRejected.
  for (const auto& [secret, peer] :
       {std::pair{span32(state.ephemeral_secret), phone_ephemeral},
        std::pair{span32(state.ephemeral_secret), Span32(state.phone_pub)},
        std::pair{span32(state.s_pc), phone_ephemeral}}) {
    auto shared = x25519_checked(secret, peer);
    if (!shared) return std::unexpected(HandshakeError::kRejected);
    std::copy(shared->data(), shared->data() + 32, ikm.data() + filled);
    filled += 32;
  }
  auto salt = crypto::sha256({transcript});
  auto okm = crypto::hkdf_sha256(ikm.span(), salt, crypto::as_bytes(labels::kSessionKeys), 64);
  ikm.clear();
  if (!okm) return std::unexpected(HandshakeError::kRejected);
  // The first 32 output bytes become the phone-to-PC key and the next 32 the PC-to-phone key, so
  // the phone must split them the same way round.
  secret::SecretBytes recv_key(okm->span().first(32));
  secret::SecretBytes send_key(okm->span().subspan(32, 32));
  okm->clear();

  auto expected =
      hmac_sha256_parts(recv_key.span(), crypto::as_bytes(labels::kPhoneConfirm), transcript);
  // The comparison runs in constant time, and the expected tag is wiped before either return.
  const bool match = crypto::constant_time_equal(expected, phone_confirmation);
  sodium_memzero(expected.data(), expected.size());
  if (!match) return std::unexpected(HandshakeError::kRejected);

  // The reply is sent as kPcConfirmationType followed by this 32-byte tag, keyed by the
  // PC-to-phone key.
  const auto pc_confirmation =
      hmac_sha256_parts(send_key.span(), crypto::as_bytes(labels::kPcConfirm), transcript);
  SessionEstablished out{
      HandshakeAccess::make(transcript, std::move(send_key), std::move(recv_key)), {}};
  out.reply[0] = kPcConfirmationType;
  std::copy(pc_confirmation.begin(), pc_confirmation.end(), out.reply.begin() + 1);
  return out;
}

// Keeps failures from now − 59,999 up to now and drops any later than now. Two kept plus this one
// makes a third, which empties the list and runs the block to now + 60,000, saturating. For
// example, failures at 0, 30,000 and 59,999 block until 119,999, but at 60,000 the first has aged
// out. Otherwise the result is whether an older block still runs.
bool note_session_failure(SessionFailureLimiter& limiter, std::int64_t now_ms) {
  std::erase_if(limiter.failures, [now_ms](std::int64_t t) {
    return now_ms < t || saturating_sub(now_ms, t) > kFailureWindowMs - 1;
  });
  const std::size_t kept = limiter.failures.size();
  limiter.failures.push_back(now_ms);
  if (kept >= 2) {
    limiter.failures.clear();
    limiter.blocked_until = saturating_add(now_ms, kFailureBlockMs);
    return true;
  }
  return limiter.blocked_until.has_value() && now_ms < *limiter.blocked_until;
}

}  // namespace pelmoran::proximity

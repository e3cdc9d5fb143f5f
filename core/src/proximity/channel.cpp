/*
 * Frames the encrypted session channel. encode_session_message and decode_session_message map each
 * message kind to a fixed-size byte layout. seal_session_message and open_session_frame wrap that
 * plaintext in XChaCha20-Poly1305 under the session's send or receive key, binding the session's
 * transcript, with an 8-byte big-endian counter as the frame header and nonce tail. Counters
 * advance by exactly one per frame in each direction, and any refused frame closes the session for
 * good.
 */
#include "proximity/channel.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "crypto/primitives.hpp"
#include "proximity/labels.hpp"

namespace pelmoran::proximity {

struct ChannelAccess {
  static const secret::SecretBytes& send_key(SessionKeys& s) { return s.send_key_; }
  static const secret::SecretBytes& recv_key(const SessionKeys& s) { return s.recv_key_; }
  static std::uint64_t& send_counter(SessionKeys& s) { return s.send_counter_; }
  static std::uint64_t& recv_counter(SessionKeys& s) { return s.recv_counter_; }
  static bool& closed(SessionKeys& s) { return s.closed_; }
};

namespace {

constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();

// The nonce is zero except its last 8 bytes, which hold the counter big-endian; counter 258 sets
// bytes 22 and 23 to 0x01 and 0x02. Those same 8 bytes are the frame header, so both sides rebuild
// the nonce from the counter alone.
std::array<std::uint8_t, crypto::kXChaChaNonceSize> frame_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, crypto::kXChaChaNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) {
    nonce[16 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  }
  return nonce;
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Each kind has one exact plaintext size. An unknown kind gets 0, which no non-empty plaintext can
// match, so decode refuses it.
std::size_t size_of_kind(std::uint8_t kind) {
  switch (kind) {
    case kProbeKind:
      return kProbeSize;
    case kProbeReplyKind:
      return kProbeReplySize;
    case kUnlockRequestKind:
      return kUnlockRequestSize;
    case kUnlockGrantKind:
      return kUnlockGrantSize;
    case kCloseKind:
      return kCloseSize;
    default:
      return 0;
  }
}

}  // namespace

std::optional<std::int8_t> ProbeReply::reading() const {
  // Only -119 to 126 count as a reading; -128 to -120 and 127 give none, so -120 yields nullopt.
  if (rssi < -119 || rssi > 126) return std::nullopt;
  return rssi;
}

std::optional<std::string_view> reason(SessionRefusal refusal) {
  if (refusal == SessionRefusal::kMsg) return "msg";
  return std::nullopt;
}

secret::SecretBytes encode_session_message(const SessionMessage& message) {
  struct Encoder {
    secret::SecretBytes operator()(const Probe& m) const {
      secret::SecretBytes out(kProbeSize);
      out[0] = kProbeKind;
      // The layout is the kind byte, then the sequence as a big-endian u32 in bytes 1 to 4, then
      // the 16-byte id from byte 5. A reply adds the RSSI at byte 21 and the level at byte 22.
      write_u32(out.data() + 1, m.sequence);
      std::copy(m.probe_id.begin(), m.probe_id.end(), out.data() + 5);
      return out;
    }
    secret::SecretBytes operator()(const ProbeReply& m) const {
      secret::SecretBytes out(kProbeReplySize);
      out[0] = kProbeReplyKind;
      write_u32(out.data() + 1, m.sequence);
      std::copy(m.probe_id.begin(), m.probe_id.end(), out.data() + 5);
      out[21] = static_cast<std::uint8_t>(m.rssi);
      out[22] = m.level;
      return out;
    }
    secret::SecretBytes operator()(const UnlockRequest& m) const {
      secret::SecretBytes out(kUnlockRequestSize);
      out[0] = kUnlockRequestKind;
      std::copy(m.request_id.begin(), m.request_id.end(), out.data() + 1);
      return out;
    }
    secret::SecretBytes operator()(const UnlockGrant& m) const {
      secret::SecretBytes out(kUnlockGrantSize);
      out[0] = kUnlockGrantKind;
      std::copy(m.request_id.begin(), m.request_id.end(), out.data() + 1);
      // A share of another size is a caller's fault; only its first 32 bytes would fit.
      std::copy_n(m.share.data(), std::min<std::size_t>(m.share.size(), 32), out.data() + 17);
      return out;
    }
    secret::SecretBytes operator()(const Close& m) const {
      secret::SecretBytes out(kCloseSize);
      out[0] = kCloseKind;
      out[1] = m.reason;
      return out;
    }
  };
  return std::visit(Encoder{}, message);
}

std::expected<SessionMessage, SessionRefusal> decode_session_message(Bytes plaintext) {
  // The size check comes first, so every fixed offset read below stays inside the plaintext.
  if (plaintext.empty() || size_of_kind(plaintext[0]) != plaintext.size()) {
    return std::unexpected(SessionRefusal::kMsg);
  }
  const std::uint8_t* p = plaintext.data();
  switch (p[0]) {
    case kProbeKind: {
      Probe m;
      m.sequence = read_u32(p + 1);
      std::copy_n(p + 5, 16, m.probe_id.begin());
      return m;
    }
    case kProbeReplyKind: {
      ProbeReply m;
      m.sequence = read_u32(p + 1);
      std::copy_n(p + 5, 16, m.probe_id.begin());
      m.rssi = static_cast<std::int8_t>(p[21]);
      m.level = p[22];
      return m;
    }
    case kUnlockRequestKind: {
      UnlockRequest m;
      std::copy_n(p + 1, 16, m.request_id.begin());
      return m;
    }
    case kUnlockGrantKind: {
      UnlockGrant m;
      std::copy_n(p + 1, 16, m.request_id.begin());
      m.share = secret::SecretBytes(plaintext.subspan(17, 32));
      return m;
    }
    default:
      // Only the close kind reaches this branch: every other byte has size 0 in size_of_kind and
      // was refused above.
      return Close{p[1]};
  }
}

std::expected<SessionMessage, SessionRefusal> open_session_frame(SessionKeys& session,
                                                                 Bytes frame) {
  auto refuse = [&session](SessionRefusal why) {
    // Every refusal, including a wrong counter or a failed authentication, marks the session
    // closed. After one bad frame, every later one is refused as kClosed.
    ChannelAccess::closed(session) = true;
    return std::unexpected(why);
  };
  if (session.closed()) return refuse(SessionRefusal::kClosed);
  if (frame.size() < kMinSessionFrameSize) return refuse(SessionRefusal::kShort);
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | frame[static_cast<std::size_t>(i)];
  // The counter must equal the next expected value exactly, so a replayed or skipped frame is
  // refused.
  if (counter != session.recv_counter()) return refuse(SessionRefusal::kCounter);
  const auto nonce = frame_nonce(counter);
  auto plain = crypto::xchacha20poly1305_open(ChannelAccess::recv_key(session).span(), nonce,
                                              session.transcript(), frame.subspan(8));
  if (!plain) return refuse(SessionRefusal::kAuthentication);
  // This is checked only after authentication: a genuine frame at the maximum counter is still
  // refused, since the next expected counter would overflow.
  if (counter == kLastCounter) return refuse(SessionRefusal::kLastCounter);
  // The counter advances before decoding, so an authentic frame is consumed even when its
  // plaintext fails to decode; the session is then closed anyway.
  ChannelAccess::recv_counter(session) = counter + 1;
  auto message = decode_session_message(plain->span());
  plain->clear();
  if (!message) return refuse(message.error());
  return message;
}

// Runs the same checks as open_session_frame but on a const session. No counter moves and nothing
// closes, so a frame can be tested first and then opened for real.
bool session_frame_opens(const SessionKeys& session, Bytes frame) {
  if (session.closed() || frame.size() < kMinSessionFrameSize) return false;
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | frame[static_cast<std::size_t>(i)];
  if (counter != session.recv_counter() || counter == kLastCounter) return false;
  auto plain = crypto::xchacha20poly1305_open(ChannelAccess::recv_key(session).span(),
                                              frame_nonce(counter), session.transcript(),
                                              frame.subspan(8));
  if (!plain) return false;
  plain->clear();
  return true;
}

std::vector<std::uint8_t> seal_session_message(SessionKeys& session,
                                               const SessionMessage& message) {
  const std::uint64_t c = session.send_counter();
  // Both checks stop the process rather than emit a frame; sealing at the maximum counter would
  // wrap it to 0 and reuse a nonce under the same key.
  if (c == kLastCounter) crypto::stop_process("send counter exhausted");
  // A session moved elsewhere keeps no keys; sealing under none would be a caller's bug.
  if (ChannelAccess::send_key(session).size() != crypto::kXChaChaKeySize) {
    crypto::stop_process("session keys used after they were moved");
  }
  // The counter is incremented before sealing, so each counter value seals at most one frame.
  ChannelAccess::send_counter(session) = c + 1;
  secret::SecretBytes plain = encode_session_message(message);
  const auto nonce = frame_nonce(c);
  auto sealed = crypto::xchacha20poly1305_seal(ChannelAccess::send_key(session).span(), nonce,
                                               session.transcript(), plain.span());
  plain.clear();
  if (!sealed)
    crypto::stop_process("XChaCha20-Poly1305 encryption cannot fail for in-memory input");
  std::vector<std::uint8_t> frame(8 + sealed->size());
  std::copy(nonce.begin() + 16, nonce.end(), frame.begin());
  std::copy(sealed->begin(), sealed->end(), frame.begin() + 8);
  return frame;
}

secret::SecretBytes derive_prox_vault_key(std::span<const std::uint8_t, 32> pc_share,
                                          std::span<const std::uint8_t, 32> phone_share,
                                          std::span<const std::uint8_t, 16> pairing_id) {
  // The PC's share fills bytes 0 to 31 and the phone's share fills bytes 32 to 63. Swapping them
  // gives a different key, so both sides must use this order.
  secret::SecretBytes ikm(64);
  std::copy(pc_share.begin(), pc_share.end(), ikm.data());
  std::copy(phone_share.begin(), phone_share.end(), ikm.data() + 32);
  auto key = crypto::hkdf_sha256(ikm.span(), pairing_id, crypto::as_bytes(labels::kVaultKey), 32);
  if (!key) crypto::stop_process("HKDF-SHA256 cannot fail for a 32-byte output");
  return std::move(*key);
}

}  // namespace pelmoran::proximity

// The PC's side of the phone protocol against a phone written separately from the protocol
// document: pairing, handshake and a session, every message cut into chunks and put together
// again on the other side.
#include <gtest/gtest.h>

#include "crypto/sealed_payload.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/channel.hpp"
#include "proximity/detector.hpp"
#include "proximity/handshake.hpp"
#include "proximity/link.hpp"
#include "proximity/pairing.hpp"

namespace pelmoran::proximity {
namespace {

using pelmoran::testing::ByteVec;
using pelmoran::testing::PhoneError;
using pelmoran::testing::SimulatedPhone;

// Every time in these tests is an offset from this start; the handoff window below is counted from
// it.
constexpr std::int64_t kStart = 5'000'000;
constexpr std::size_t kPhonePdu = 23;  // the smallest ATT payload: many chunks per message
// The PC's indications are cut by split_message at this PDU, so most messages in that direction
// fit in one or a few chunks.
constexpr std::size_t kPcPdu = 185;

codec::Uuid account() { return *codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"); }

// Phone writes to the PC through its chunker and the PC's reassembler.
ByteVec to_pc(Reassembler& pc, std::span<const std::uint8_t> payload) {
  // Each write is pushed in turn; the check before each push fails if the reassembler returned a
  // message before the last chunk.
  std::optional<ByteVec> got;
  for (const auto& write : SimulatedPhone::chunk(payload, kPhonePdu)) {
    EXPECT_FALSE(got.has_value());
    got = pc.push(write);
  }
  EXPECT_TRUE(got.has_value());
  // An empty message on failure lets the test run on to the expectations that report it.
  return got.value_or(ByteVec{});
}

// PC indications to the phone.
ByteVec to_phone(SimulatedPhone& phone, std::span<const std::uint8_t> payload) {
  std::optional<ByteVec> got;
  const auto chunks = split_message(payload, kPcPdu);
  // Unlike to_pc, chunks before the last are not checked; only the last one's result is kept.
  for (const auto& chunk : *chunks) got = phone.receive_indication(chunk);
  EXPECT_TRUE(got.has_value());
  return got.value_or(ByteVec{});
}

// What the PC keeps of a pairing, as the confirm step stores it.
struct PcPairing {
  std::array<std::uint8_t, 16> pairing_id{};
  secret::SecretBytes s_pc;
  secret::SecretBytes v_pc;
  Key32 phone_pub{};
  std::string phone_name;
  // The PC keeps v_pc but not the share, so at unlock it needs the phone's share to derive this
  // key again.
  secret::SecretBytes vault_key;
};

// Views the first 32 bytes of a SecretBytes as a fixed-extent span; the caller must pass at least
// 32 bytes.
std::span<const std::uint8_t, 32> s32(const secret::SecretBytes& b) {
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

// The confirm step of the prox op, with the protocol's own pieces.
std::optional<PcPairing> confirm(PendingPairing& pending, Random& random, ByteVec& to_send) {
  auto& handoff = *pending.attempt.handoff;
  auto plain = crypto::open_v1(s32(handoff.pair_key), crypto::as_bytes(handoff.transcript),
                               *pending.phone_payload);
  if (!plain) return std::nullopt;
  auto phone = decode_phone_pairing_plaintext(plain->span());
  if (!phone) return std::nullopt;
  PcPairing p;
  p.s_pc = secret::SecretBytes(32);
  random.fill(p.s_pc.span());
  if (!x25519_nonzero(s32(p.s_pc), phone->phone_pub)) return std::nullopt;
  // Draw order: s_pc, pairing id, v_pc, then the share; each is independent of the others.
  random.fill(p.pairing_id);
  p.v_pc = secret::SecretBytes(32);
  random.fill(p.v_pc.span());
  secret::SecretBytes phone_share(32);
  random.fill(phone_share.span());
  p.phone_pub = phone->phone_pub;
  p.phone_name = phone->phone_name;
  const auto pc_plain =
      encode_pc_pairing_plaintext(p.pairing_id, x25519_public(s32(p.s_pc)), s32(phone_share));
  // Sealing uses the handoff's pair key and transcript, which is why the attempt is dropped only
  // afterwards: handoff refers into it.
  to_send = crypto::seal_v1(s32(handoff.pair_key), crypto::as_bytes(handoff.transcript),
                            pc_plain.span(), random);
  // The share goes to the phone in the answer and is not kept in the PcPairing.
  p.vault_key = derive_prox_vault_key(s32(p.v_pc), s32(phone_share), p.pairing_id);
  drop_pairing_attempt(pending.attempt);
  return p;
}

struct Link {
  SystemRandom random;
  SystemRandom phone_random;
  SimulatedPhone phone{phone_random, "Pixel of Ada"};
  // One reassembler serves every phone message of the link, so each message must finish before the
  // next begins.
  Reassembler pc_rx;

  PcPairing pair() {
    PendingPairing pending{new_pairing_attempt("Desk PC", account(), kStart, random), {}, {}};
    const auto link = pairing_link_payload(pending.attempt);
    auto handoff = phone.scan_link(link.span());
    EXPECT_TRUE(handoff.has_value());
    // Three seconds after the attempt began, well inside the 120 s window that HandoffWindowEdge
    // pins.
    auto reply = accept_phone_handoff(pending.attempt, to_pc(pc_rx, *handoff), kStart + 3'000);
    EXPECT_TRUE(reply.has_value());
    pending.code = reply->code;
    auto code = phone.accept_pc_handoff(to_phone(phone, build_pc_handoff_frame(*reply)));
    EXPECT_TRUE(code.has_value());
    EXPECT_EQ(code.value_or(""), *pending.code);

    pending.phone_payload = to_pc(pc_rx, phone.sealed_payload());
    ByteVec pc_payload;
    auto paired = confirm(pending, random, pc_payload);
    EXPECT_TRUE(paired.has_value());
    // Pins the length of the PC's sealed answer as sent over the link.
    EXPECT_EQ(pc_payload.size(), 122u);
    EXPECT_TRUE(phone.accept_pc_payload(to_phone(phone, pc_payload)).has_value());
    return std::move(*paired);
  }

  SessionKeys handshake(const PcPairing& p) {
    // Each handshake draws fresh randomness, so two handshakes over one pairing give different
    // session keys.
    auto state = new_handshake_state(s32(p.s_pc), p.phone_pub, p.pairing_id, random);
    auto hello = phone.answer_session_hello(to_phone(phone, build_pc_session_hello(state)));
    EXPECT_TRUE(hello.has_value());
    auto done = accept_session_hello(std::move(state), to_pc(pc_rx, *hello));
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(phone.accept_pc_confirmation(to_phone(phone, done->reply)).has_value());
    return std::move(done->keys);
  }
};

TEST(PhoneEndToEnd, PairHandshakeProbeUnlockClose) {
  Link link;
  const PcPairing p = link.pair();
  EXPECT_EQ(p.phone_pub, link.phone.static_public());
  EXPECT_EQ(p.phone_name, "Pixel of Ada");
  EXPECT_EQ(p.pairing_id, link.phone.pairing_id());
  const auto phone_key = link.phone.vault_key_for(s32(p.v_pc));
  EXPECT_TRUE(std::equal(p.vault_key.span().begin(), p.vault_key.span().end(),
                         phone_key.span().begin(), phone_key.span().end()));

  SessionKeys keys = link.handshake(p);
  Detector detector;
  detector.configure(30'000, 25, std::nullopt);
  detector.set_detector_enabled(true, true);

  struct Reply {
    std::int8_t rssi;
    std::uint8_t level;
    std::optional<std::int8_t> reading;
    bool contact;
    std::uint8_t contact_level;
  };
  std::int64_t now = kStart + 10'000;
  std::uint32_t sequence = 0;
  // The rows include both edges of the RSSI range: 127 and -120 give no reading, while 126 is kept
  // as a reading.
  for (const Reply r :
       {Reply{-58, 0x00, -58, false, 0}, Reply{-61, 0x44, -61, true, 4},
        Reply{127, 0xf4, std::nullopt, true, 15}, Reply{-120, 0x0b, std::nullopt, false, 0},
        Reply{126, 0x30, 126, false, 3}}) {
    SCOPED_TRACE(int(r.rssi));
    Probe probe{++sequence, {}};
    // The first id byte follows the sequence, so every probe's id differs and the reply's echo can
    // be checked.
    probe.probe_id[0] = static_cast<std::uint8_t>(sequence);
    auto got = link.phone.open_probe(to_phone(link.phone, seal_session_message(keys, probe)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sequence, sequence);
    now += 1'000;
    auto message =
        open_session_frame(keys, to_pc(link.pc_rx, link.phone.probe_reply(*got, r.rssi, r.level)));
    ASSERT_TRUE(message.has_value());
    const auto& reply = std::get<ProbeReply>(*message);
    EXPECT_EQ(reply.sequence, probe.sequence);
    EXPECT_EQ(reply.probe_id, probe.probe_id);
    EXPECT_EQ(reply.reading(), r.reading);
    EXPECT_EQ(reply.contact_flag(), r.contact);
    EXPECT_EQ(reply.contact_level(), r.contact_level);
    detector.on_rssi_reading(now, 300, reply.reading(), reply.contact_flag(),
                             reply.contact_level());
  }
  EXPECT_EQ(detector.mode(), DetectorMode::kNear);

  // The phone goes quiet; the PC locks, and the next reading may ask the phone once.
  ASSERT_EQ(detector.apply_away_rule(now + 30'000).size(), 4u);
  for (int i = 0; i < 2; ++i) detector.on_rssi_reading(now + 40'000, 0, -55, false, 0);
  ASSERT_EQ(detector.take_unlock_action(now + 40'001, true, true),
            DetectorActions{RequestPhoneUnlock{}});
  UnlockRequest request;
  request.request_id.fill(0xa5);
  auto grant_frame =
      link.phone.grant_unlock(to_phone(link.phone, seal_session_message(keys, request)));
  ASSERT_TRUE(grant_frame.has_value());
  auto grant = open_session_frame(keys, to_pc(link.pc_rx, *grant_frame));
  ASSERT_TRUE(grant.has_value());
  const auto& g = std::get<UnlockGrant>(*grant);
  EXPECT_EQ(g.request_id, request.request_id);
  // The grant's share rebuilds the vault key from the PC's v_pc; it must equal the key made when
  // the pairing was confirmed.
  const auto key = derive_prox_vault_key(s32(p.v_pc), s32(g.share), p.pairing_id);
  EXPECT_TRUE(std::equal(key.span().begin(), key.span().end(), p.vault_key.span().begin(),
                         p.vault_key.span().end()));

  EXPECT_EQ(link.phone.open_close(to_phone(link.phone, seal_session_message(keys, Close{}))), 1);
  // Sent: 5 probes, the unlock request and the close make 7. Received: 5 probe replies and the
  // grant make 6.
  EXPECT_EQ(keys.send_counter(), 7u);
  EXPECT_EQ(keys.recv_counter(), 6u);

  // A second session starts both counters again at 0, and the old keys no longer fit: a frame
  // of the new session, even at the counter the old one expects, does not authenticate there.
  SessionKeys again = link.handshake(p);
  EXPECT_EQ(again.send_counter(), 0u);
  // Builds a probe with sequence 1 inline; it opens under the new keys, whose counters start again
  // at 0.
  EXPECT_TRUE(open_session_frame(again, link.phone.probe_reply({1, {}}, -50, 0)).has_value());
  const auto reply_plain = encode_session_message(ProbeReply{1, {}, -50, 0});
  // The phone seals a reply under its new keys at counter 6, where the old keys expect their next
  // frame; the old keys refuse it as an authentication failure, not a counter mismatch.
  EXPECT_EQ(open_session_frame(keys, link.phone.seal_raw(reply_plain.span(), keys.recv_counter()))
                .error(),
            SessionRefusal::kAuthentication);
}

TEST(PhoneEndToEnd, PhoneWithAnotherShareUnlocksNothing) {
  Link link;
  const PcPairing p = link.pair();
  SessionKeys keys = link.handshake(p);
  link.phone.corrupt_share();
  auto grant_frame = link.phone.grant_unlock(seal_session_message(keys, UnlockRequest{}));
  auto grant = open_session_frame(keys, *grant_frame);
  ASSERT_TRUE(grant.has_value());
  const auto key =
      derive_prox_vault_key(s32(p.v_pc), s32(std::get<UnlockGrant>(*grant).share), p.pairing_id);
  // With another share the derived key must differ from the key kept at pairing.
  EXPECT_FALSE(std::equal(key.span().begin(), key.span().end(), p.vault_key.span().begin()));
}

TEST(PhoneEndToEnd, HandoffWindowEdge) {
  // The edge falls at 120,000 ms after the attempt began: accepted there, refused 1 ms later. A
  // new Link per case keeps the attempts apart.
  for (const auto& [delay, accepted] : {std::pair{120'000, true}, std::pair{120'001, false}}) {
    SCOPED_TRACE(delay);
    Link link;
    auto attempt = new_pairing_attempt("PC", account(), kStart, link.random);
    auto frame = link.phone.scan_link(pairing_link_payload(attempt).span());
    auto reply = accept_phone_handoff(attempt, *frame, kStart + delay);
    EXPECT_EQ(reply.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(to_string(reply.error()), "expired");
    }
  }
}

TEST(PhoneEndToEnd, PhoneChecksCommitmentAndCodesShowAKeySwap) {
  Link link;
  auto attempt = new_pairing_attempt("PC", account(), kStart, link.random);
  auto phone_frame = *link.phone.scan_link(pairing_link_payload(attempt).span());

  // Someone in the middle answers the PC with a key of its own.
  SystemRandom r;
  SimulatedPhone attacker(r, "x");
  // A second simulated phone scans the same link and answers first, so the PC pairs with that
  // phone's key.
  auto forged = *attacker.scan_link(pairing_link_payload(attempt).span());
  auto reply = accept_phone_handoff(attempt, forged, kStart + 1);
  ASSERT_TRUE(reply.has_value());
  auto frame = build_pc_handoff_frame(*reply);
  auto phone_code = link.phone.accept_pc_handoff(frame);
  ASSERT_TRUE(phone_code.has_value());
  EXPECT_NE(*phone_code, reply->code);  // the user sees two different codes
  (void)phone_frame;

  // A PC key that the link did not commit to is refused by the phone.
  auto bad = frame;
  // Flipping one byte of the PC's frame makes it disagree with the commitment that the link
  // carried.
  bad[5] ^= 1;
  EXPECT_EQ(link.phone.accept_pc_handoff(bad).error(), PhoneError::kCommitment);
}

}  // namespace
}  // namespace pelmoran::proximity

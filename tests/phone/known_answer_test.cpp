// Outputs of the labels under fixed keys and nonces, pinned once the PC and the simulated phone
// agreed on them: a changed label, field order or derivation shows up here before it strands
// every paired phone.
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "fakes/fake_random.hpp"
#include "phone/session_keys_test_access.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/channel.hpp"
#include "proximity/handshake.hpp"
#include "proximity/pairing.hpp"

namespace pelmoran::proximity {
namespace {

using pelmoran::testing::FakeRandom;
using pelmoran::testing::SimulatedPhone;

// Compares bytes as hex text, so a failing EXPECT_EQ prints both values in a readable form.
std::string hex(std::span<const std::uint8_t> b) { return codec::hex_encode(b); }

// Thirty-two copies of one byte, the fixed keys and shares of these tests: filled(0x11) is 32
// bytes of 0x11.
std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

TEST(KnownAnswers, Handoff) {
  // Drawn in the order handoff secret 0x20.., nonce 0x40.., link secret 0x00..
  std::vector<std::uint8_t> script;
  // 0x20 through 0x4f gives 48 bytes and 0x00 through 0x1f another 32, so the script holds 80
  // bytes in the draw order noted above.
  for (int i = 0x20; i < 0x50; ++i) script.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0x00; i < 0x20; ++i) script.push_back(static_cast<std::uint8_t>(i));
  FakeRandom pc_random(script);
  auto attempt = new_pairing_attempt(
      "PC", *codec::parse_uuid("00112233-4455-6677-8899-aabbccddeeff"), 0, pc_random);
  // A fixed static secret fixes the phone's public key, and with it every value pinned below.
  FakeRandom phone_random(std::vector<std::uint8_t>(32, 0x77));  // static secret
  SimulatedPhone phone(phone_random, "P");
  auto frame = phone.scan_link(pairing_link_payload(attempt).span());
  auto reply = accept_phone_handoff(attempt, *frame, 1);
  ASSERT_TRUE(reply.has_value());
  // The phone must reach the same code as the PC; value_or("") makes a refused handoff fail this
  // comparison instead of throwing.
  EXPECT_EQ(phone.accept_pc_handoff(build_pc_handoff_frame(*reply)).value_or(""), reply->code);

  EXPECT_EQ(hex(attempt.commitment),
            "6db4fb605ada2c495d066d88e8d79a3618c3ddbaabfc05cb627902e5fe0a27fd");
  // The transcript is pinned through its SHA-256, which keeps the expected string at 32 bytes
  // whatever the transcript's length.
  EXPECT_EQ(hex(crypto::sha256({crypto::as_bytes(attempt.handoff->transcript)})),
            "2a5ab212febd9d102f5eaf13264adadb11e95031b609f62f7eadc2eab209f991");
  EXPECT_EQ(reply->code, "208 286");
  EXPECT_EQ(hex(attempt.handoff->pair_key.span()),
            "8da774a16908c681e59adf38324d769cfa683bc1f53792ffd9737e3374002769");
}

// Skips pairing so the handshake and the first frames each way can be pinned under fixed keys.
TEST(KnownAnswers, SessionHandshakeAndFirstFrames) {
  const auto s_pc = filled(0x11);
  std::array<std::uint8_t, 16> pairing_id{};
  pairing_id.fill(0x22);
  FakeRandom phone_random(std::vector<std::uint8_t>(32, 0x33));
  SimulatedPhone phone(phone_random, "P");
  // Gives the phone the pairing id, the PC's static public key and a share of 0x44 bytes without
  // running a pairing.
  phone.adopt_pairing(pairing_id, x25519_public(s_pc), filled(0x44));
  FakeRandom pc_random;
  auto state = new_handshake_state(s_pc, phone.static_public(), pairing_id, pc_random);
  auto hello = phone.answer_session_hello(build_pc_session_hello(state));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hex(*hello),
            "118f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f20212223242526272829"
            "2a2b2c2d2e2f"
            "7c630848ddcb29272de0e8cee23102c1bf713e0521641c01600be0b155b872ab");
  // The handshake state is moved in, so it serves one handshake only.
  auto done = accept_session_hello(std::move(state), *hello);
  ASSERT_TRUE(done.has_value());
  // The phone takes the PC's confirmation before it opens any probe.
  EXPECT_TRUE(phone.accept_pc_confirmation(done->reply).has_value());
  EXPECT_EQ(hex(done->reply), "125b76e0e9593835fcb073bbaaf0ba1ff5f323df2e3aa6a8e6177455d8b9a221fe");

  Probe probe{7, {}};
  probe.probe_id.fill(0x55);
  const auto probe_frame = seal_session_message(done->keys, probe);
  // The first eight bytes are the send counter, still 0, as the frame with counter
  // 0x0102030405060708 below shows in the same place.
  EXPECT_EQ(
      hex(probe_frame),
      "0000000000000000d0a35214fac9b56ff4f6d5a1ccdbad8a994186a32192448e8fe86429435a82137c7c547f67");
  auto got = phone.open_probe(probe_frame);
  ASSERT_TRUE(got.has_value());
  const auto reply_frame = phone.probe_reply(*got, -60, 0x54);
  EXPECT_EQ(hex(reply_frame),
            "00000000000000002be58758573f33dbc7784dd8b8ab26a5d30c987d3ea2bad52712bfdba4482b41da8376"
            "7b1f773b");
  // Opening the reply also moves the PC's receive counter on.
  EXPECT_TRUE(open_session_frame(done->keys, reply_frame).has_value());

  // Far from 0 each counter byte is distinct, so these pin where the counter sits in the nonce
  // and its byte order, on both sides.
  constexpr std::uint64_t kCounter = 0x0102030405060708;
  // PC and phone get the same counters for both directions, so the next frame each way goes at
  // kCounter.
  SessionKeysTestAccess::set_counters(done->keys, kCounter, kCounter);
  phone.set_counters(kCounter, kCounter);
  Probe later{0x01020304, {}};
  later.probe_id.fill(0x66);
  const auto later_frame = seal_session_message(done->keys, later);
  EXPECT_EQ(
      hex(later_frame),
      "0102030405060708f8c3b541c2219149b7aa15ea1a9a43abc9223672c94f5880a59a53fa6aa6495864c264caeb");
  std::array<std::uint8_t, 24> nonce{};
  // Byte i + 1 goes at 16 + i: the 24-byte nonce is 16 zero bytes, then the counter big-endian, 01
  // at byte 16 through 08 at byte 23.
  for (std::size_t i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(i + 1);
  const std::span<const std::uint8_t> later_span(later_frame);
  // Opening by hand with the transcript as associated data and the frame past its 8-byte counter
  // proves that the nonce laid out above is the one sealing used.
  const auto raw =
      crypto::xchacha20poly1305_open(SessionKeysTestAccess::send_key(done->keys).span(), nonce,
                                     done->keys.transcript(), later_span.subspan(8));
  ASSERT_TRUE(raw.has_value());
  // A leading 01 byte, the sequence 0x01020304 as four big-endian bytes, then the 16 probe id
  // bytes of 0x66.
  EXPECT_EQ(hex(raw->span()), "0101020304" + std::string(32, '6'));
  auto later_got = phone.open_probe(later_frame);
  ASSERT_TRUE(later_got.has_value());
  EXPECT_EQ(later_got->sequence, 0x01020304u);
  const auto later_reply = phone.probe_reply(*later_got, -70, 0x04);
  EXPECT_EQ(hex(later_reply),
            "010203040506070835a76f191ae367095f953ffbe58c4115fa4ad0ab23b04151928ab55d4011f41e28648e"
            "8e192976");
  const auto opened = open_session_frame(done->keys, later_reply);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::get<ProbeReply>(*opened).rssi, -70);
  // After accepting the frame at kCounter, the PC expects kCounter + 1 next.
  EXPECT_EQ(done->keys.recv_counter(), kCounter + 1);
}

// The PC derives the vault key from its own secret, the share and the pairing id; the phone
// holding the same share and given the PC's secret must reach the same key.
TEST(KnownAnswers, VaultKey) {
  std::array<std::uint8_t, 16> pairing_id{};
  pairing_id.fill(0x66);
  const auto key = derive_prox_vault_key(filled(0x01), filled(0x02), pairing_id);
  FakeRandom r;
  SimulatedPhone phone(r, "P");
  // The second argument, filled(9), is not the PC's public key of any secret here, yet both keys
  // must still match.
  phone.adopt_pairing(pairing_id, filled(9), filled(0x02));
  const auto phone_key = phone.vault_key_for(filled(0x01));
  EXPECT_EQ(hex(key.span()), hex(phone_key.span()));
  EXPECT_EQ(hex(key.span()), "2d5b36764496d6f146403f48263cf1fcf03abb51fd563588dfd51e07fadbc70c");
}

}  // namespace
}  // namespace pelmoran::proximity

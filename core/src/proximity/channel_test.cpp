/*
 * Tests the session channel end to end against a simulated phone. Each test runs a fresh handshake
 * to get its own session keys. The PC seals frames that the phone opens, and the PC opens frames
 * the phone seals, either well-formed or built raw with a chosen plaintext and counter. The tests
 * pin the frame layout, which refusal each fault draws, that a refusal closes the session, the
 * message sizes and kinds, the reply's reading and contact fields, both counter ends, and what the
 * vault key depends on.
 */
#include "proximity/channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "crypto/primitives.hpp"
#include "fakes/fake_random.hpp"
#include "phone/session_keys_test_access.hpp"
#include "phone/simulated_phone.hpp"

namespace pelmoran::proximity {

namespace {

using pelmoran::testing::ByteVec;
using pelmoran::testing::SimulatedPhone;
// The counter with no successor: sealing at it stops the process, and a frame carrying it is
// refused.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// One paired PC and phone with a finished handshake. Each case builds its own, so a session closed
// by one refusal cannot affect the next case.
struct Session {
  pelmoran::testing::FakeRandom random;
  SystemRandom phone_random;
  std::array<std::uint8_t, 32> s_pc{};
  std::array<std::uint8_t, 16> pairing_id{};
  SimulatedPhone phone{phone_random, "Phone"};
  std::optional<SessionKeys> keys;

  // The phone adopts the pairing with the PC's static public key and a share of 0x77 bytes. Then
  // the PC's hello, the phone's answer and the PC's confirmation run in that order. The keys are
  // stored only after the phone accepts the confirmation.
  Session() {
    s_pc.fill(0x33);
    pairing_id.fill(0x44);
    std::array<std::uint8_t, 32> share{};
    share.fill(0x77);
    phone.adopt_pairing(pairing_id, x25519_public(s_pc), share);
    auto st = new_handshake_state(s_pc, phone.static_public(), pairing_id, random);
    auto hello = phone.answer_session_hello(build_pc_session_hello(st));
    auto done = accept_session_hello(std::move(st), *hello);
    EXPECT_TRUE(phone.accept_pc_confirmation(done->reply).has_value());
    keys.emplace(std::move(done->keys));
  }
  auto open(const ByteVec& frame) { return open_session_frame(*keys, frame); }
  // A plaintext of the given size: the first byte is the ProbeReply kind and the rest are zeros.
  // At 23 bytes it is a well-formed reply. At any other size it still authenticates but is not one
  // message.
  ByteVec plain_reply(std::size_t size) {
    ByteVec plain(size, 0);
    if (size > 0) plain[0] = kProbeReplyKind;
    return plain;
  }
};

TEST(SessionChannel, EveryMessageKindCrossesTheLink) {
  Session s;
  const Id16 id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  auto probe = s.phone.open_probe(seal_session_message(*s.keys, Probe{0x01020304, id}));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->sequence, 0x01020304u);
  EXPECT_EQ(probe->probe_id, id);

  // Level 0xf4 has bit 0x04 set, so the contact flag is true, and its high nibble 0xf gives
  // contact level 15.
  auto reply = s.open(s.phone.probe_reply(*probe, -61, 0xf4));
  ASSERT_TRUE(reply.has_value());
  const auto& r = std::get<ProbeReply>(*reply);
  EXPECT_EQ(r.sequence, 0x01020304u);
  EXPECT_EQ(r.probe_id, id);
  EXPECT_EQ(r.reading(), std::optional<std::int8_t>(-61));
  EXPECT_TRUE(r.contact_flag());
  EXPECT_EQ(r.contact_level(), 15);

  auto grant_frame = s.phone.grant_unlock(seal_session_message(*s.keys, UnlockRequest{id}));
  ASSERT_TRUE(grant_frame.has_value());
  auto grant = s.open(*grant_frame);
  ASSERT_TRUE(grant.has_value());
  const auto& g = std::get<UnlockGrant>(*grant);
  EXPECT_EQ(g.request_id, id);
  EXPECT_TRUE(std::equal(g.share.span().begin(), g.share.span().end(),
                         s.phone.share().span().begin(), s.phone.share().span().end()));

  EXPECT_EQ(s.phone.open_close(seal_session_message(*s.keys, Close{})), 1);
  auto close = s.open(s.phone.close(9));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(std::get<Close>(*close).reason, 9);
  // The PC sealed three messages (probe, unlock request, close) and opened three (reply, grant,
  // close), so both counters stand at 3.
  EXPECT_EQ(s.keys->send_counter(), 3u);
  EXPECT_EQ(s.keys->recv_counter(), 3u);
}

TEST(SessionChannel, FirstPcFrameHasCounterZeroAndAllZeroNonce) {
  Session s;
  const auto frame = seal_session_message(*s.keys, Close{});
  // 8 counter bytes, the 2-byte Close plaintext and the 16-byte tag: 26 bytes in all.
  ASSERT_EQ(frame.size(), 8 + kCloseSize + 16);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 8, [](auto b) { return b == 0; }));
  // Counter 0 after 16 zero bytes gives an all-zero 24-byte nonce. Opening the rest of the frame
  // with the send key, that nonce and the transcript proves the layout.
  const std::array<std::uint8_t, 24> zero_nonce{};
  auto plain =
      crypto::xchacha20poly1305_open(SessionKeysTestAccess::send_key(*s.keys).span(), zero_nonce,
                                     s.keys->transcript(), std::span(frame).subspan(8));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], kCloseKind);
  EXPECT_EQ((*plain)[1], kPcCloseReason);
}

TEST(SessionChannel, FaultsEndTheSession) {
  struct Case {
    const char* name;
    // Frames the phone sends in order; the last one is the one refused.
    std::function<std::vector<ByteVec>(Session&)> frames;
    SessionRefusal refusal;
  };
  auto reply = [](Session& s) { return s.phone.seal_raw(s.plain_reply(kProbeReplySize)); };
  // Applies one change to a copy of a frame and returns the changed copy.
  auto with = [](ByteVec f, auto change) {
    change(f);
    return f;
  };
  // In the last case the PC's own Close frame carries counter 0, the counter the PC expects first.
  // It still fails authentication because it was sealed under the other direction's key.
  const Case cases[] = {
      {"replay",
       [&](Session& s) {
         // The same frame twice: the second one repeats counter 0 while the PC now expects 1.
         auto f = reply(s);
         return std::vector<ByteVec>{f, f};
       },
       SessionRefusal::kCounter},
      {"first frame counter 1",
       [&](Session& s) { return std::vector<ByteVec>{s.phone.seal_raw(s.plain_reply(23), 1)}; },
       SessionRefusal::kCounter},
      {"reordered",
       [&](Session& s) {
         // The middle frame is sealed but never delivered, so c carries a counter one past the one
         // the PC expects after a.
         auto a = reply(s);
         reply(s);
         auto c = reply(s);
         return std::vector<ByteVec>{a, c};
       },
       SessionRefusal::kCounter},
      {"23 bytes",
       [&](Session& s) {
         // 23 bytes is under the 24-byte minimum of 8 counter bytes and a 16-byte tag, so the
         // length check refuses the frame before the counter or key is used.
         auto f = reply(s);
         f.resize(23);
         return std::vector<ByteVec>{f};
       },
       SessionRefusal::kShort},
      {"empty", [&](Session&) { return std::vector<ByteVec>{ByteVec{}}; }, SessionRefusal::kShort},
      {"one byte cut",
       [&](Session& s) {
         // Cutting or adding one byte leaves the counter right and the length at least 24, so only
         // authentication catches it.
         auto f = reply(s);
         f.pop_back();
         return std::vector<ByteVec>{f};
       },
       SessionRefusal::kAuthentication},
      {"one byte too many",
       [&](Session& s) {
         auto f = reply(s);
         f.push_back(0);
         return std::vector<ByteVec>{f};
       },
       SessionRefusal::kAuthentication},
      {"flipped counter bit",
       [&](Session& s) {
         // Byte 7 is the low byte of the big-endian counter. Flipping its low bit turns counter 0
         // into 1, which is refused as out of order before authentication is tried.
         return std::vector<ByteVec>{with(reply(s), [](ByteVec& f) { f[7] ^= 1; })};
       },
       SessionRefusal::kCounter},
      {"flipped ciphertext bit",
       [&](Session& s) {
         return std::vector<ByteVec>{with(reply(s), [](ByteVec& f) { f[8] ^= 1; })};
       },
       SessionRefusal::kAuthentication},
      {"flipped last ciphertext bit",
       [&](Session& s) {
         // The reply plaintext is 23 bytes, so byte 8 + 22 is the ciphertext of its last byte.
         return std::vector<ByteVec>{with(reply(s), [](ByteVec& f) { f[8 + 22] ^= 0x80; })};
       },
       SessionRefusal::kAuthentication},
      {"flipped tag bit",
       [&](Session& s) {
         return std::vector<ByteVec>{with(reply(s), [](ByteVec& f) { f.back() ^= 1; })};
       },
       SessionRefusal::kAuthentication},
      {"PC's own frame (keys swapped)",
       [&](Session& s) { return std::vector<ByteVec>{seal_session_message(*s.keys, Close{})}; },
       SessionRefusal::kAuthentication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    const auto frames = c.frames(s);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_TRUE(s.open(frames[i]).has_value());
    // A refusal must leave the receive counter where it was.
    const auto counter_before = s.keys->recv_counter();
    auto refused = s.open(frames.back());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.refusal);
    EXPECT_FALSE(reason(refused.error()).has_value());
    EXPECT_TRUE(s.keys->closed());
    EXPECT_EQ(s.keys->recv_counter(), counter_before);
    // After a refusal even the frame the PC expects next is turned away.
    auto next = s.phone.seal_raw(s.plain_reply(kProbeReplySize), s.keys->recv_counter());
    EXPECT_EQ(s.open(next).error(), SessionRefusal::kClosed);
  }
}

TEST(SessionChannel, MessageSizesAndKinds) {
  struct Case {
    std::uint8_t kind;
    std::size_t size;
    bool accepted;
  };
  // Unknown kinds 0x00, 0x06 and 0xff, and a ProbeReply one byte short or one byte long. After
  // these, every kind is tried at its size and at one byte either side.
  std::vector<Case> cases = {{0x00, 23, false}, {0x06, 23, false}, {0xff, 2, false},
                             {0x02, 22, false}, {0x02, 24, false}, {0x02, 23, true}};
  for (const auto& [kind, size] :
       std::vector<std::pair<std::uint8_t, std::size_t>>{{kProbeKind, kProbeSize},
                                                         {kProbeReplyKind, kProbeReplySize},
                                                         {kUnlockRequestKind, kUnlockRequestSize},
                                                         {kUnlockGrantKind, kUnlockGrantSize},
                                                         {kCloseKind, kCloseSize}}) {
    cases.push_back({kind, size - 1, false});
    cases.push_back({kind, size, true});
    cases.push_back({kind, size + 1, false});
  }
  for (const Case c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << ", " << c.size << " bytes");
    Session s;
    ByteVec plain(c.size, 0);
    plain[0] = c.kind;
    auto got = s.open(s.phone.seal_raw(plain));
    EXPECT_EQ(got.has_value(), c.accepted);
    EXPECT_EQ(s.keys->recv_counter(), 1u);  // authenticated, so the counter moves either way
    if (!c.accepted) {
      EXPECT_EQ(got.error(), SessionRefusal::kMsg);
      EXPECT_EQ(reason(got.error()), std::optional<std::string_view>("msg"));
      EXPECT_TRUE(s.keys->closed());
    }
  }
  Session s;  // 24 bytes: an empty plaintext that authenticates
  // An empty plaintext seals to 8 counter bytes plus the tag. It passes the length check and
  // authentication, then fails as a message.
  auto empty = s.phone.seal_raw({});
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(s.open(empty).error(), SessionRefusal::kMsg);
}

TEST(SessionChannel, ReadingAndContactFromReply) {
  struct Case {
    std::int8_t rssi;
    std::uint8_t level;
    std::optional<std::int8_t> reading;
    bool contact;
    std::uint8_t contact_level;
  };
  // A reading holds only from -119 to 126, so 127, -120 and -128 give none. Bit 0x04 of the level
  // is the contact flag: 0x4b and 0xfb lack it, while 0x44, 0x0c and 0x04 have it. The high nibble
  // is the contact level.
  for (const Case c : {Case{126, 0x00, 126, false, 0}, Case{127, 0x04, std::nullopt, true, 0},
                       Case{-119, 0x4b, -119, false, 4}, Case{-120, 0xfb, std::nullopt, false, 15},
                       Case{-128, 0x44, std::nullopt, true, 4}, Case{0, 0x0c, 0, true, 0}}) {
    SCOPED_TRACE(int(c.rssi));
    const ProbeReply r{0, {}, c.rssi, c.level};
    EXPECT_EQ(r.reading(), c.reading);
    EXPECT_EQ(r.contact_flag(), c.contact);
    EXPECT_EQ(r.contact_level(), c.contact_level);
  }
}

TEST(SessionChannel, LastReceiveCounterIsRefused) {
  Session s;
  // The receive counter starts one short of the last, so one more frame is accepted before the
  // last counter is met.
  SessionKeysTestAccess::set_counters(*s.keys, 0, kLast - 1);
  ASSERT_TRUE(s.open(s.phone.seal_raw(s.plain_reply(23), kLast - 1)).has_value());
  EXPECT_EQ(s.keys->recv_counter(), kLast);
  EXPECT_EQ(s.open(s.phone.seal_raw(s.plain_reply(23), kLast)).error(),
            SessionRefusal::kLastCounter);
  EXPECT_TRUE(s.keys->closed());
}

TEST(SessionChannelDeathTest, SendCounterExhausted) {
  Session s;
  // With the send counter one short of the last, this frame uses kLast - 1, written big-endian as
  // seven 0xff bytes then 0xfe. It leaves the counter at kLast, where the next seal stops the
  // process.
  SessionKeysTestAccess::set_counters(*s.keys, kLast - 1, 0);
  const auto frame = seal_session_message(*s.keys, Close{});
  EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 7, [](auto b) { return b == 0xff; }));
  EXPECT_EQ(frame[7], 0xfe);
  EXPECT_EQ(s.keys->send_counter(), kLast);
  EXPECT_DEATH(seal_session_message(*s.keys, Close{}), "^send counter exhausted");
}

TEST(SessionChannelDeathTest, SealingWithMovedKeysStops) {
  Session s;
  SessionKeys taken = std::move(*s.keys);
  // The moved-from keys no longer open the phone's frame, which is refused as an authentication
  // failure. Sealing with them stops the process.
  EXPECT_EQ(s.open(s.phone.probe_reply({}, -50, 0)).error(), SessionRefusal::kAuthentication);
  EXPECT_DEATH(seal_session_message(*s.keys, Close{}), "^session keys used after they were moved");
  // The death test runs in a child process, so the moved-to keys still show send counter 0.
  EXPECT_EQ(taken.send_counter(), 0u);
}

TEST(VaultKey, BothSharesAndPairingIdMatter) {
  std::array<std::uint8_t, 32> pc{}, phone{};
  pc.fill(1);
  phone.fill(2);
  std::array<std::uint8_t, 16> id{};
  // The same inputs give the same key. Swapping the shares, changing the pairing id's last byte or
  // flipping one bit of the phone's share each gives a different key.
  const auto key = derive_prox_vault_key(pc, phone, id);
  ASSERT_EQ(key.size(), 32u);
  auto same = [&](const secret::SecretBytes& other) {
    return std::equal(key.span().begin(), key.span().end(), other.span().begin());
  };
  EXPECT_TRUE(same(derive_prox_vault_key(pc, phone, id)));
  EXPECT_FALSE(same(derive_prox_vault_key(phone, pc, id)));
  auto id2 = id;
  id2[15] = 1;
  EXPECT_FALSE(same(derive_prox_vault_key(pc, phone, id2)));
  auto phone2 = phone;
  phone2[31] ^= 1;
  EXPECT_FALSE(same(derive_prox_vault_key(pc, phone2, id)));
}

}  // namespace
}  // namespace pelmoran::proximity

/*
 * Exercises the session handshake against a simulated phone: the hello's byte layout, a full
 * exchange whose keys seal and open in both directions, frames that are malformed rather than
 * rejected, single-bit changes and wrong keys that must be rejected, and the failure limiter's
 * window and block edges. Paired builds a PC and a phone that share one pairing, and exchange()
 * gives a fresh PC state together with the phone's answer to its hello.
 */
#include "proximity/handshake.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/fake_random.hpp"
#include "phone/simulated_phone.hpp"
#include "proximity/channel.hpp"
#include "proximity/labels.hpp"

namespace pelmoran::proximity {
namespace {

using pelmoran::testing::FakeRandom;
using pelmoran::testing::SimulatedPhone;

// A PC and a phone that share a pairing, as the confirm step leaves them.
struct Paired {
  FakeRandom random;
  SystemRandom phone_random;
  std::array<std::uint8_t, 32> s_pc{};
  std::array<std::uint8_t, 16> pairing_id{};
  SimulatedPhone phone{phone_random, "Phone"};

  Paired() {
    s_pc.fill(0x5c);
    pairing_id.fill(0x1d);
    const std::array<std::uint8_t, 32> share{};
    phone.adopt_pairing(pairing_id, x25519_public(s_pc), share);
  }
  HandshakeState state() {
    return new_handshake_state(s_pc, phone.static_public(), pairing_id, random);
  }
  // The PC's hello and the phone's answer to it.
  std::pair<HandshakeState, std::vector<std::uint8_t>> exchange() {
    auto st = state();
    auto hello = phone.answer_session_hello(build_pc_session_hello(st));
    EXPECT_TRUE(hello.has_value());
    return {std::move(st), std::move(*hello)};
  }
};

TEST(SessionHandshake, PcHelloLayout) {
  Paired p;
  const auto st = p.state();
  const auto frame = build_pc_session_hello(st);
  EXPECT_EQ(frame[0], kPcSessionHelloType);
  EXPECT_EQ(frame[1], kSessionVersion);
  EXPECT_TRUE(std::equal(p.pairing_id.begin(), p.pairing_id.end(), frame.begin() + 2));
  const auto eph = x25519_public(std::span<const std::uint8_t, 32>(st.ephemeral_secret.data(), 32));
  EXPECT_TRUE(std::equal(eph.begin(), eph.end(), frame.begin() + 18));
  EXPECT_TRUE(std::equal(st.hello_nonce.begin(), st.hello_nonce.end(), frame.begin() + 50));
}

TEST(SessionHandshake, BothSidesConfirmAndAgreeOnKeysPerDirection) {
  Paired p;
  auto [st, hello] = p.exchange();
  auto done = accept_session_hello(std::move(st), hello);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->reply[0], kPcConfirmationType);
  EXPECT_TRUE(p.phone.accept_pc_confirmation(done->reply).has_value());
  EXPECT_EQ(done->keys.send_counter(), 0u);
  EXPECT_EQ(done->keys.recv_counter(), 0u);
  EXPECT_FALSE(done->keys.closed());

  // Transcript offsets: label 0–24, pairing id 25–40, PC static key 41–72, phone static key
  // 73–104. The phone's ephemeral key and nonce (hello bytes 1 to 48) fill the last 48 bytes from
  // 153.
  const auto& t = done->keys.transcript();
  const auto label = labels::kSessionTranscript;
  EXPECT_TRUE(std::equal(label.begin(), label.end(), t.begin()));
  EXPECT_TRUE(std::equal(p.pairing_id.begin(), p.pairing_id.end(), t.begin() + 25));
  const auto pc_pub = x25519_public(p.s_pc);
  EXPECT_TRUE(std::equal(pc_pub.begin(), pc_pub.end(), t.begin() + 41));
  EXPECT_TRUE(
      std::equal(p.phone.static_public().begin(), p.phone.static_public().end(), t.begin() + 73));
  EXPECT_TRUE(std::equal(hello.begin() + 1, hello.begin() + 49, t.begin() + 153));

  // Each direction's key is the one its sender confirmed with.
  auto probe = seal_session_message(done->keys, Probe{1, {}});
  EXPECT_TRUE(p.phone.open_probe(probe).has_value());
  auto reply = p.phone.probe_reply({1, {}}, -60, 0);
  EXPECT_TRUE(open_session_frame(done->keys, reply).has_value());
}

TEST(SessionHandshake, MalformedFramesAreNotCounted) {
  Paired p;
  auto [st0, hello] = p.exchange();
  auto short_frame = hello;
  short_frame.pop_back();
  auto long_frame = hello;
  long_frame.push_back(0);
  auto confirm_type = hello;
  confirm_type[0] = kPcConfirmationType;
  auto pc_type = hello;
  pc_type[0] = kPcSessionHelloType;
  // Each frame gets a fresh state from p.state() because accept_session_hello spends the one it is
  // given. The empty frame fails the size test before its type byte is read.
  for (const auto& frame :
       {short_frame, long_frame, confirm_type, pc_type, std::vector<std::uint8_t>{}}) {
    SCOPED_TRACE(frame.size());
    EXPECT_EQ(accept_session_hello(p.state(), frame).error(), HandshakeError::kMalformed);
  }
}

TEST(SessionHandshake, FlippedBitInEveryFieldIsRejected) {
  Paired p;
  struct Field {
    const char* name;
    std::size_t from, to;
  };
  // Every byte of the ephemeral key, nonce and confirmation (frame offsets 1 to 80) is changed by
  // one bit in a fresh exchange. Each change alters the transcript, an agreement or the tag, so
  // none may pass as merely malformed.
  for (const Field f :
       {Field{"ephemeral key", 1, 33}, Field{"nonce", 33, 49}, Field{"confirmation", 49, 81}}) {
    for (std::size_t i = f.from; i < f.to; ++i) {
      SCOPED_TRACE(::testing::Message() << f.name << " byte " << i);
      auto [st, hello] = p.exchange();
      hello[i] ^= (i == 80 ? 0x01 : 0x20);
      const auto result = accept_session_hello(std::move(st), hello);
      ASSERT_FALSE(result.has_value());
      // A changed key byte may also give a low-order point; both are rejections.
      EXPECT_EQ(result.error(), HandshakeError::kRejected);
    }
  }
}

TEST(SessionHandshake, WrongKeysAreRejected) {
  Paired p;
  {  // A phone ephemeral key of all zeros fails the first agreement.
    auto [st, hello] = p.exchange();
    std::fill(hello.begin() + 1, hello.begin() + 33, 0);
    EXPECT_EQ(accept_session_hello(std::move(st), hello).error(), HandshakeError::kRejected);
  }
  {  // A phone that does not hold the paired static secret.
    SystemRandom r;
    SimulatedPhone impostor(r, "Impostor");
    // The impostor has the same pairing id and PC key but its own static secret. The PC's
    // agreements use the real phone's key, so the derived keys and the confirmation differ.
    impostor.adopt_pairing(p.pairing_id, x25519_public(p.s_pc), std::array<std::uint8_t, 32>{});
    auto st = p.state();
    auto hello = impostor.answer_session_hello(build_pc_session_hello(st));
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(accept_session_hello(std::move(st), *hello).error(), HandshakeError::kRejected);
  }
  {  // The PC's record names another phone key (a low-order one fails the second agreement).
    auto st = p.state();
    st.phone_pub = Key32{};
    auto hello = p.phone.answer_session_hello(build_pc_session_hello(st));
    EXPECT_EQ(accept_session_hello(std::move(st), *hello).error(), HandshakeError::kRejected);
  }
  {  // An answer to an earlier hello does not fit a new handshake.
    auto [old_state, old_hello] = p.exchange();
    // The fresh state draws another ephemeral secret and nonce, so the old answer's transcript no
    // longer matches.
    auto fresh = p.state();
    EXPECT_EQ(accept_session_hello(std::move(fresh), old_hello).error(), HandshakeError::kRejected);
  }
}

TEST(SessionFailureLimiter, WindowEdges) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> rejections;
    std::vector<bool> blocked;
    std::optional<std::int64_t> blocked_until;
  };
  // Each case feeds its rejections in order and lists what each call returns. In "future entry
  // dropped", 50,000 is later than 10,000 and is erased, leaving at most one earlier entry. In
  // "block runs", the block set at 2 still holds at 3 even though the cleared list has one entry.
  // In "renews", 3 and 4 refill the list, so 5 is a third rejection and moves the end to 60,005.
  const Case cases[] = {
      {"third within 60 s blocks", {0, 30'000, 59'999}, {false, false, true}, 119'999},
      {"first aged out at exactly 60 s", {0, 30'000, 60'000}, {false, false, false}, std::nullopt},
      {"future entry dropped", {50'000, 10'000, 20'000}, {false, false, false}, std::nullopt},
      {"block runs, not extended", {0, 1, 2, 3}, {false, false, true, true}, 60'002},
      {"block ends", {0, 1, 2, 60'001, 60'002}, {false, false, true, true, false}, 60'002},
      {"third during block renews",
       {0, 1, 2, 3, 4, 5},
       {false, false, true, true, true, true},
       60'005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFailureLimiter limiter;
    for (std::size_t i = 0; i < c.rejections.size(); ++i) {
      EXPECT_EQ(note_session_failure(limiter, c.rejections[i]), c.blocked[i]) << "rejection " << i;
    }
    EXPECT_EQ(limiter.blocked_until, c.blocked_until);
  }
}

TEST(SessionFailureLimiter, BlockEndsAtItsLastMillisecondAndSaturates) {
  SessionFailureLimiter limiter;
  note_session_failure(limiter, 0);
  note_session_failure(limiter, 30'000);
  EXPECT_TRUE(note_session_failure(limiter, 59'999));
  EXPECT_EQ(limiter.blocked_until, 119'999);
  // Limiters holding only the block's end show that it still holds at 119,998 and no longer at
  // 119,999, since the test is now < blocked_until.
  SessionFailureLimiter at_119998{limiter.blocked_until, {}};
  EXPECT_TRUE(note_session_failure(at_119998, 119'998));
  SessionFailureLimiter at_119999{limiter.blocked_until, {}};
  EXPECT_FALSE(note_session_failure(at_119999, 119'999));

  // Near the int64 maximum the third rejection's end would be kMax plus 60,000, which the
  // saturating add holds at kMax.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  SessionFailureLimiter late;
  note_session_failure(late, kMax - 2);
  note_session_failure(late, kMax - 1);
  EXPECT_TRUE(note_session_failure(late, kMax));
  EXPECT_EQ(late.blocked_until, kMax);
}

}  // namespace
}  // namespace pelmoran::proximity

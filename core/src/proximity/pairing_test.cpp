/*
 * Tests the PC side of a pairing handoff. They cover the fresh attempt's commitment and link
 * payload, the time window and one-shot use of `accept_phone_handoff`, and its frame and
 * key-agreement errors. They also check the layout of the transcript, the code text, the PC's
 * reply frame, and the wiping done by `drop_pairing_attempt`. Attempts come from a fresh
 * `FakeRandom`, and phone frames come from a secret filled with one byte value.
 */
#include "proximity/pairing.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/primitives.hpp"
#include "fakes/fake_random.hpp"
#include "proximity/labels.hpp"

namespace pelmoran::proximity {
namespace {

constexpr std::int64_t kStart = 1'000'000;

codec::Uuid account() { return *codec::parse_uuid("0123abcd-4567-89ef-0123-456789abcdef"); }

PairingAttempt attempt_at(std::int64_t start) {
  testing::FakeRandom random;
  return new_pairing_attempt("Desk PC", account(), start, random);
}

// The frame is the phone type byte, then the 32-byte public key for a secret filled with `fill`.
// The remaining 16 bytes are the slot the transcript test reads as the phone's nonce; here they
// hold 0x99.
std::vector<std::uint8_t> phone_frame(std::uint8_t fill = 0x42) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(fill);
  const Key32 pub = x25519_public(secret);
  std::vector<std::uint8_t> frame(kHandoffFrameSize, 0x99);
  frame[0] = kPhoneHandoffType;
  std::copy(pub.begin(), pub.end(), frame.begin() + 1);
  return frame;
}

TEST(PairingAttempt, FreshAttemptCommitsToKeyAndNonceAndLinkCarriesIt) {
  const auto a = attempt_at(kStart);
  ASSERT_TRUE(a.pc_secret.has_value());
  EXPECT_EQ(a.pc_public, x25519_public(std::span<const std::uint8_t, 32>(a.pc_secret->data(), 32)));
  EXPECT_EQ(a.commitment,
            crypto::sha256({crypto::as_bytes(labels::kCommitment), a.pc_public, a.pc_nonce}));
  EXPECT_FALSE(a.used);
  EXPECT_FALSE(a.handoff.has_value());

  const auto link = pairing_link_payload(a);
  // 1 type byte, 32 link-secret bytes, 32 commitment bytes and 16 account-id bytes, plus the 7
  // bytes of "Desk PC"; so the parts start at offsets 1, 33, 65 and 81.
  ASSERT_EQ(link.size(), 1 + 32 + 32 + 16 + 7);
  EXPECT_EQ(link[0], 0x01);
  EXPECT_TRUE(
      std::equal(a.link_secret.span().begin(), a.link_secret.span().end(), link.data() + 1));
  EXPECT_TRUE(std::equal(a.commitment.begin(), a.commitment.end(), link.data() + 33));
  EXPECT_TRUE(std::equal(a.account_id.bytes.begin(), a.account_id.bytes.end(), link.data() + 65));
  EXPECT_EQ(std::string(link.data() + 81, link.data() + link.size()), "Desk PC");
}

TEST(AcceptPhoneHandoff, TimeWindow) {
  struct Case {
    std::int64_t start;
    std::int64_t now;
    bool accepted;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The window includes both ends: 120000 ms after the start is accepted and 120001 is not, and a
  // clock earlier than the start is refused. From kMin to kMax the difference would overflow, and
  // it is refused rather than wrapping; kMax - 5 to kMax stays in range and is accepted.
  for (const Case c : {Case{kStart, kStart, true}, Case{kStart, kStart + 120'000, true},
                       Case{kStart, kStart + 120'001, false}, Case{kStart, kStart - 1, false},
                       Case{kMin, kMax, false}, Case{kMax - 5, kMax, true}}) {
    SCOPED_TRACE(::testing::Message() << c.start << " -> " << c.now);
    auto a = attempt_at(c.start);
    auto reply = accept_phone_handoff(a, phone_frame(), c.now);
    // Whatever the outcome, the attempt is marked used and its handoff secret is released.
    EXPECT_TRUE(a.used);
    EXPECT_FALSE(a.pc_secret.has_value());
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->pc_public, a.pc_public);
      EXPECT_EQ(reply->pc_nonce, a.pc_nonce);
      ASSERT_TRUE(a.handoff.has_value());
      EXPECT_EQ(a.handoff->transcript.size(), kHandoffTranscriptSize);
      EXPECT_EQ(a.handoff->pair_key.size(), 32u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), HandoffError::kExpired);
      EXPECT_EQ(to_string(reply.error()), "expired");
      EXPECT_FALSE(a.handoff.has_value());
    }
  }
}

TEST(AcceptPhoneHandoff, AttemptIsSpentByItsFirstFrameWhateverTheOutcome) {
  auto good = phone_frame();
  auto short_frame = good;
  short_frame.pop_back();
  auto long_frame = good;
  long_frame.push_back(0);
  auto wrong_type = good;
  wrong_type[0] = kPcHandoffType;
  // A 48-byte frame, a 50-byte frame, the PC's type byte and an empty frame each give `kHello`.
  // Each also spends the attempt, so a correct frame that follows gets `kExpired`.
  for (const auto& first : {short_frame, long_frame, wrong_type, std::vector<std::uint8_t>{}}) {
    SCOPED_TRACE(first.size());
    auto a = attempt_at(kStart);
    auto reply = accept_phone_handoff(a, first, kStart + 10);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), HandoffError::kHello);
    EXPECT_EQ(to_string(reply.error()), "hello");
    EXPECT_EQ(accept_phone_handoff(a, good, kStart + 20).error(), HandoffError::kExpired);
  }
  auto a = attempt_at(kStart);
  ASSERT_TRUE(accept_phone_handoff(a, good, kStart + 10).has_value());
  // A second frame after a success is refused as spent, while the first handoff result is kept.
  EXPECT_EQ(accept_phone_handoff(a, good, kStart + 20).error(), HandoffError::kExpired);
  EXPECT_TRUE(a.handoff.has_value());  // the earlier success stays for the confirm step
}

TEST(AcceptPhoneHandoff, LowOrderPhoneKeyIsKeyAgreementFailure) {
  // A frame whose key bytes are all zero passes the frame checks but fails at key agreement, which
  // the page sees as "decrypt"; no handoff result is kept.
  std::vector<std::uint8_t> frame(kHandoffFrameSize, 0);
  frame[0] = kPhoneHandoffType;
  auto a = attempt_at(kStart);
  auto reply = accept_phone_handoff(a, frame, kStart);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), HandoffError::kKeyAgreement);
  EXPECT_EQ(to_string(reply.error()), "decrypt");
  EXPECT_FALSE(a.handoff.has_value());
}

TEST(AcceptPhoneHandoff, TranscriptLayout) {
  auto a = attempt_at(kStart);
  const auto frame = phone_frame();
  ASSERT_TRUE(accept_phone_handoff(a, frame, kStart).has_value());
  const std::string& t = a.handoff->transcript;
  std::vector<std::string> fields;
  // Splits on '|'. When `find` returns npos, `substr` takes the rest of the string, so the last
  // field is pushed before the loop stops.
  for (std::size_t from = 0;;) {
    const auto bar = t.find('|', from);
    fields.push_back(t.substr(from, bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[0], std::string(labels::kHandoffTranscript) + std::string(labels::kPurposeWord));
  EXPECT_EQ(fields[1], labels::kTransportWord);
  EXPECT_EQ(fields[2], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fields[3], "0123abcd-4567-89ef-0123-456789abcdef");
  EXPECT_EQ(fields[4], codec::base64url_encode(a.commitment));
  EXPECT_EQ(fields[5], codec::base64url_encode(a.pc_public));
  EXPECT_EQ(fields[6], codec::base64url_encode(a.pc_nonce));
  EXPECT_EQ(fields[7], codec::base64url_encode(std::span(frame).subspan(1, 32)));
  EXPECT_EQ(fields[8], codec::base64url_encode(std::span(frame).subspan(33, 16)));
  EXPECT_EQ(fields[9], codec::base64url_encode(crypto::sha256({a.link_secret.span()})));
}

TEST(HandoffCodeText, ThreeDigitsSpaceThreeDigits) {
  struct Case {
    std::uint32_t value;
    const char* text;
  };
  // The value is taken modulo one million and split into thousands: 1000000 becomes "000 000", and
  // 4294967295 leaves 967295, shown as "967 295".
  for (const Case c : {Case{0, "000 000"}, Case{7, "000 007"}, Case{999, "000 999"},
                       Case{1000, "001 000"}, Case{123456, "123 456"}, Case{999999, "999 999"},
                       Case{1000000, "000 000"}, Case{4294967295u, "967 295"}}) {
    EXPECT_EQ(handoff_code_text(c.value), c.text) << c.value;
  }
}

TEST(PcHandoffFrame, TypeKeyNonce) {
  HandoffReply reply;
  reply.pc_public.fill(0xab);
  reply.pc_nonce.fill(0xcd);
  const auto frame = build_pc_handoff_frame(reply);
  EXPECT_EQ(frame[0], kPcHandoffType);
  // The key fills bytes 1 to 32 and the nonce bytes 33 to 48; only the first and last byte of each
  // is checked.
  EXPECT_EQ(frame[1], 0xab);
  EXPECT_EQ(frame[32], 0xab);
  EXPECT_EQ(frame[33], 0xcd);
  EXPECT_EQ(frame[48], 0xcd);
}

TEST(DropPairingAttempt, ReleasesEverySecret) {
  auto a = attempt_at(kStart);
  ASSERT_TRUE(accept_phone_handoff(a, phone_frame(), kStart).has_value());
  auto b = attempt_at(kStart);
  // `a` holds a handoff result and `b` still holds its handoff secret, so the test covers dropping
  // an attempt both after and before the handoff.
  drop_pairing_attempt(a);
  drop_pairing_attempt(b);
  EXPECT_FALSE(a.handoff.has_value());
  EXPECT_FALSE(b.pc_secret.has_value());
  EXPECT_TRUE(a.link_secret.empty());
  EXPECT_TRUE(a.pc_name.empty());
}

}  // namespace
}  // namespace pelmoran::proximity

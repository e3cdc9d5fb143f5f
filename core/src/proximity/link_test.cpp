/*
 * Tests the link helpers by round trips and by feeding hand-built writes. pattern, message and
 * write build payloads, length-prefixed messages whose declared length may differ from the real
 * one, and chunks with any flag byte, so each case can break one rule at a time. Every Reassembler
 * case runs on a fresh instance and ends by checking that nothing stays buffered.
 */
#include "proximity/link.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "codec/codec.hpp"

namespace pelmoran::proximity {
namespace {

// The bytes count up from 7 and wrap past 255, so a misplaced byte shows up in comparisons.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{7});
  return out;
}

// declared is written apart from the payload's size, so a test can state a false length.
std::vector<std::uint8_t> message(std::size_t declared, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(2 + payload.size());
  out[0] = static_cast<std::uint8_t>(declared >> 8);
  out[1] = static_cast<std::uint8_t>(declared);
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

std::vector<std::uint8_t> write(std::uint8_t flag, std::span<const std::uint8_t> piece) {
  std::vector<std::uint8_t> out(1 + piece.size());
  out[0] = flag;
  std::copy(piece.begin(), piece.end(), out.begin() + 1);
  return out;
}

TEST(SplitMessage, CutsPrefixedMessageIntoFlaggedPiecesThatReassemble) {
  struct Case {
    std::size_t payload;
    std::size_t max_pdu;
    std::size_t chunks;
    std::size_t piece;
  };
  // Counts follow from message size over piece size. 0 bytes still make a 2-byte message and one
  // chunk. 100 bytes at PDU 23 make a 102-byte message: five pieces of 19 and a last piece of 7.
  // 4,096 bytes at PDU 517 give 4,098: seven pieces of 513 and a last of 507. PDUs 0, 4 and 5 all
  // give 1-byte pieces, so 3 bytes make five chunks. PDU 6 gives 2-byte pieces and three chunks.
  for (const Case c : {Case{0, 23, 1, 19}, Case{17, 23, 1, 19}, Case{18, 23, 2, 19},
                       Case{100, 23, 6, 19}, Case{4096, 517, 8, 513}, Case{3, 4, 5, 1},
                       Case{3, 0, 5, 1}, Case{3, 5, 5, 1}, Case{3, 6, 3, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.payload << " bytes, PDU " << c.max_pdu);
    const auto payload = pattern(c.payload);
    auto chunks = split_message(payload, c.max_pdu);
    ASSERT_TRUE(chunks.has_value());
    ASSERT_EQ(chunks->size(), c.chunks);
    Reassembler r;
    std::optional<std::vector<std::uint8_t>> got;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      EXPECT_EQ(chunk[0], i + 1 == chunks->size() ? kChunkLast : kChunkMore);
      if (i + 1 < chunks->size()) {
        EXPECT_EQ(chunk.size(), 1 + c.piece);
      }
      EXPECT_LE(chunk.size(), 1 + c.piece);
      got = r.push(chunk);
      // Only the final chunk may complete the message.
      EXPECT_EQ(got.has_value(), i + 1 == chunks->size());
    }
    EXPECT_EQ(*got, payload);
    std::vector<std::uint8_t> joined;
    // With each flag byte stripped, the chunks must give back exactly the length prefix followed
    // by the payload.
    for (const auto& chunk : *chunks) joined.insert(joined.end(), chunk.begin() + 1, chunk.end());
    EXPECT_EQ(joined, message(c.payload, payload));
  }
}

TEST(SplitMessage, RefusesPayloadAboveLimit) {
  EXPECT_TRUE(split_message(pattern(4096), 23).has_value());
  EXPECT_FALSE(split_message(pattern(4097), 23).has_value());
}

TEST(Reassembler, CompletesOnlyAtExactDeclaredLength) {
  const auto payload = pattern(10);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> writes;
    std::optional<std::size_t> completes_with;
  };
  const auto whole = message(10, payload);
  // head is the 2-byte prefix and the first 3 payload bytes; tail is the other 7.
  const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 5);
  const std::vector<std::uint8_t> tail(whole.begin() + 5, whole.end());
  const std::vector<std::uint8_t> short_tail(tail.begin(), tail.end() - 1);
  auto long_tail = tail;
  long_tail.push_back(0xaa);
  // After a discard, tail alone reads as a new message: its first two bytes are payload values 10
  // and 11, which declare 2,571, so its 7 bytes never complete. In "over before last", the second
  // write makes 13 bytes, past 10 plus 2, and the empty last write then finds fewer than two
  // bytes.
  const Case cases[] = {
      {"exact in one", {write(1, whole)}, 10},
      {"exact in two", {write(0, head), write(1, tail)}, 10},
      {"one short", {write(0, head), write(1, short_tail)}, std::nullopt},
      {"one over", {write(0, head), write(1, long_tail)}, std::nullopt},
      {"over before last", {write(0, head), write(0, long_tail), write(1, {})}, std::nullopt},
      {"empty message", {write(1, message(0, {}))}, 0},
      {"last with one byte", {write(1, std::vector<std::uint8_t>{0})}, std::nullopt},
      {"last with nothing", {write(1, {})}, std::nullopt},
      {"empty write drops partial", {write(0, head), {}, write(1, tail)}, std::nullopt},
      {"bad flag drops partial", {write(0, head), write(2, {}), write(1, tail)}, std::nullopt},
      {"bad flag with data", {write(0xff, whole)}, std::nullopt},
      {"declared too long", {write(1, message(4097, {}))}, std::nullopt},
      {"restart after discard", {write(0, head), write(7, {}), write(1, whole)}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    std::optional<std::vector<std::uint8_t>> got;
    for (const auto& w : c.writes) {
      auto out = r.push(w);
      // This keeps any completed payload, since a case may complete only after earlier discards.
      if (out) got = out;
    }
    ASSERT_EQ(got.has_value(), c.completes_with.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.completes_with);
    }
    // Completion and every discard both leave the buffer empty.
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Reassembler, BufferLimitAtLargestMessage) {
  const auto big = pattern(4096);
  const auto whole = message(4096, big);
  Reassembler r;
  // The largest message fills the buffer to 4,098 bytes in 1-byte writes and completes.
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    ASSERT_FALSE(r.push(write(0, std::span(whole).subspan(i, 1))).has_value());
  }
  // After 4,097 one-byte writes, the whole message except its final byte is buffered.
  EXPECT_EQ(r.buffered(), 4097u);
  auto got = r.push(write(1, std::span(whole).subspan(whole.size() - 1)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  // One byte past 4,098 in the buffer discards it, whatever the declared length says.
  auto over = whole;
  over.push_back(0);
  // This write alone is 4,099 bytes into an empty buffer, so the cap trips before any declared
  // length is read.
  EXPECT_FALSE(r.push(write(0, over)).has_value());
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(Reassembler, DeclaredLengthCheckedOnceTwoBytesArrive) {
  Reassembler r;
  // One byte cannot hold a declared length, so it is buffered without a check.
  EXPECT_FALSE(r.push(write(0, std::vector<std::uint8_t>{0x10})).has_value());
  EXPECT_EQ(r.buffered(), 1u);
  EXPECT_FALSE(r.push(write(0, std::vector<std::uint8_t>{0x01})).has_value());  // 4,097 declared
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_FALSE(r.push(write(0, std::vector<std::uint8_t>{0x10, 0x00})).has_value());  // 4,096
  EXPECT_EQ(r.buffered(), 2u);
}

TEST(PairingPlaintexts, PhoneSideDecodesAndPcSideEncodes) {
  std::vector<std::uint8_t> plain(33, 0x55);
  plain[0] = kPhonePairingPlaintextType;
  // 33 bytes are one short of the minimum, and one name byte makes the plaintext valid.
  EXPECT_EQ(decode_phone_pairing_plaintext(plain).error(), PairingPlaintextError::kTooShort);
  plain.push_back('P');
  auto ok = decode_phone_pairing_plaintext(plain);
  ASSERT_TRUE(ok.has_value());
  Key32 pub55;
  pub55.fill(0x55);
  EXPECT_EQ(ok->phone_pub, pub55);
  EXPECT_EQ(ok->phone_name, "P");
  plain[0] = kPcPairingPlaintextType;
  EXPECT_EQ(decode_phone_pairing_plaintext(plain).error(), PairingPlaintextError::kBadType);

  // Only the first element of each array is non-zero, so the checks at bytes 1, 17 and 49 pin each
  // field's offset.
  const std::array<std::uint8_t, 16> id{1};
  const std::array<std::uint8_t, 32> pub{2};
  const std::array<std::uint8_t, 32> share{3};
  const auto pc = encode_pc_pairing_plaintext(id, pub, share);
  ASSERT_EQ(pc.size(), kPcPairingPlaintextSize);
  EXPECT_EQ(pc[0], 0x31);
  EXPECT_EQ(pc[1], 1);
  EXPECT_EQ(pc[17], 2);
  EXPECT_EQ(pc[49], 3);
}

TEST(X25519Helpers, LowOrderPeerFailsAndAgreementIsSymmetric) {
  std::array<std::uint8_t, 32> a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  const Key32 zero{};
  // An all-zero peer key is refused with kZeroSharedSecret, and x25519_nonzero reports false for
  // it.
  EXPECT_EQ(x25519_checked(a, zero).error(), crypto::CryptoError::kZeroSharedSecret);
  EXPECT_FALSE(x25519_nonzero(a, zero));
  // A point of order 8 also forces the all-zero result.
  auto order8 =
      *codec::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  EXPECT_FALSE(x25519_nonzero(a, std::span<const std::uint8_t, 32>(order8.data(), 32)));

  const Key32 pa = x25519_public(a);
  const Key32 pb = x25519_public(b);
  auto ab = x25519_checked(a, pb);
  auto ba = x25519_checked(b, pa);
  ASSERT_TRUE(ab && ba);
  // Each secret taken with the other side's public key must give identical bytes.
  EXPECT_TRUE(std::equal(ab->span().begin(), ab->span().end(), ba->span().begin()));
  EXPECT_TRUE(x25519_nonzero(a, pb));
}

TEST(HmacParts, LabelThenData) {
  const std::array<std::uint8_t, 32> key{9};
  const auto joined = crypto::hmac_sha256(key, {crypto::as_bytes("labeldata")});
  EXPECT_EQ(hmac_sha256_parts(key, crypto::as_bytes("label"), crypto::as_bytes("data")), joined);
  // Changing the label changes the concatenated input and so the MAC.
  EXPECT_NE(hmac_sha256_parts(key, crypto::as_bytes("labe"), crypto::as_bytes("data")), joined);
}

TEST(HmacPartsDeathTest, KeyOverBlockSizeStops) {
  const std::vector<std::uint8_t> block(64, 9);
  // 64 bytes is the largest key allowed, and it matches plain HMAC over the joined parts.
  const auto at_block = hmac_sha256_parts(block, crypto::as_bytes("l"), crypto::as_bytes("d"));
  EXPECT_EQ(at_block, crypto::hmac_sha256(block, {crypto::as_bytes("ld")}));
  const std::vector<std::uint8_t> longer(65, 9);
  // The regex anchors the stop message at the start of the death output.
  EXPECT_DEATH(hmac_sha256_parts(longer, crypto::as_bytes("l"), crypto::as_bytes("d")),
               "^HMAC-SHA256 key longer than 64 bytes");
}

}  // namespace
}  // namespace pelmoran::proximity

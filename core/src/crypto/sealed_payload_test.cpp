/*
 * Exercises seal_v1 and open_v1 under one fixed key and the FakeRandom source. The tests check the
 * payload's layout and size, that successive seals get different nonces, which error each
 * malformed or altered input yields, and that the bytes match the primitive's own output for a
 * known nonce.
 */
#include "crypto/sealed_payload.hpp"

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "fakes/fake_random.hpp"

namespace pelmoran::crypto {
namespace {

// The first three bytes are 1, 2 and 3, and the other 29 are zero.
const std::array<std::uint8_t, 32> kKey = {1, 2, 3};
const std::string kAad = "transcript";

TEST(SealedPayload, SealsVersionNonceCiphertextTagAndOpens) {
  testing::FakeRandom random;
  const std::vector<std::uint8_t> plain(81, 0x31);
  const auto a = seal_v1(kKey, as_bytes(kAad), plain, random);
  const auto b = seal_v1(kKey, as_bytes(kAad), plain, random);
  // 1 version byte + 24 nonce bytes + 81 plaintext bytes + 16 tag bytes = 122.
  ASSERT_EQ(a.size(), 122u);
  EXPECT_EQ(a[0], 0x01);
  // Bytes 1 to 24 are the nonce. Two seals drawn from the same random source must not share one.
  EXPECT_NE(std::vector(a.begin() + 1, a.begin() + 25), std::vector(b.begin() + 1, b.begin() + 25));
  auto opened = open_v1(kKey, as_bytes(kAad), a);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->span().begin(), opened->span().end()));
  EXPECT_TRUE(open_v1(kKey, as_bytes(kAad), b).has_value());
}

TEST(SealedPayload, EmptyPlaintextSealsToSmallestPayloadThatOpens) {
  testing::FakeRandom random;
  const auto sealed = seal_v1(kKey, as_bytes(kAad), {}, random);
  // Nothing to encrypt leaves only the overhead: 1 + 24 + 16 = 41 bytes.
  ASSERT_EQ(sealed.size(), kSealedPayloadOverhead);
  auto opened = open_v1(kKey, as_bytes(kAad), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(SealedPayload, OpenFailures) {
  testing::FakeRandom random;
  const std::vector<std::uint8_t> plain = {'h', 'i'};
  const auto sealed = seal_v1(kKey, as_bytes(kAad), plain, random);
  auto other_key = kKey;
  other_key[31] ^= 1;

  // 24 bytes stop at the length check. At 25 and 40 bytes the first byte, 1, passes as the
  // version, but both are still under 41, so they report kAuthentication.
  EXPECT_EQ(open_v1(kKey, as_bytes(kAad), std::vector<std::uint8_t>(24, 1)).error(),
            SealedPayloadError::kTooShort);
  EXPECT_EQ(open_v1(kKey, as_bytes(kAad), std::vector<std::uint8_t>(25, 1)).error(),
            SealedPayloadError::kAuthentication);
  EXPECT_EQ(open_v1(kKey, as_bytes(kAad), std::vector<std::uint8_t>(40, 1)).error(),
            SealedPayloadError::kAuthentication);
  auto version = sealed;
  version[0] = 0x02;
  EXPECT_EQ(open_v1(kKey, as_bytes(kAad), version).error(), SealedPayloadError::kBadVersion);
  EXPECT_EQ(open_v1(other_key, as_bytes(kAad), sealed).error(),
            SealedPayloadError::kAuthentication);
  EXPECT_EQ(open_v1(kKey, as_bytes("transcripT"), sealed).error(),
            SealedPayloadError::kAuthentication);
  // Starts at 1 because flipping byte 0 would report kBadVersion. Every nonce, ciphertext and tag
  // byte must break authentication.
  for (std::size_t i = 1; i < sealed.size(); ++i) {
    auto flipped = sealed;
    flipped[i] ^= 0x80;
    EXPECT_EQ(open_v1(kKey, as_bytes(kAad), flipped).error(), SealedPayloadError::kAuthentication)
        << "byte " << i;
  }
  // Only the failure is pinned here, not which error a byte too few or too many yields.
  const std::vector<std::uint8_t> truncated(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(open_v1(kKey, as_bytes(kAad), truncated).has_value());
  auto extended = sealed;
  extended.push_back(0);
  EXPECT_FALSE(open_v1(kKey, as_bytes(kAad), extended).has_value());
}

TEST(SealedPayload, KnownAnswerUnderFixedNonce) {
  // Nonce bytes 0..23 from the scripted source; pins the layout against the primitive.
  testing::FakeRandom random;
  const std::vector<std::uint8_t> plain = {0x30, 0x01};
  const auto sealed = seal_v1(kKey, as_bytes(kAad), plain, random);
  std::array<std::uint8_t, 24> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  // The payload after offset 25 must equal what the primitive seals under the scripted nonce.
  const auto expected = *xchacha20poly1305_seal(kKey, nonce, as_bytes(kAad), plain);
  ASSERT_EQ(sealed.size(), 1 + 24 + expected.size());
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed.begin() + 1));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sealed.begin() + 25));
}

}  // namespace
}  // namespace pelmoran::crypto

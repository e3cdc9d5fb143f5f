/*
 * Tests MaskKeys and mask_with_keystream. Bridge plays the page's side with its own X25519 pair
 * and checks that each issued key agrees once on the same secret. Further tests check that
 * malformed ids leave keys alone, that rejected peer keys still use a key up, and that the cap
 * drops the oldest. The keystream is checked against direct HKDF calls block by block. A HeapWatch
 * test checks that the shared secret, keystream and plain body do not survive in freed memory.
 */
#include "quick/masked_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fakes/heap_watch.hpp"

namespace pelmoran::quick {
namespace {

struct Bridge {
  secret::SecretBytes own{crypto::kX25519KeySize};
  std::array<std::uint8_t, crypto::kX25519KeySize> public_key{};
  Bridge() {
    crypto::random_bytes(own.span());
    public_key = *crypto::x25519_public_key(own.span());
  }
  secret::SecretBytes agree(const IssuedMaskKey& issued) const {
    // The optional is dereferenced without a check; both keys here are made by the test itself.
    return std::move(*crypto::x25519_shared_secret(own.span(), issued.public_key));
  }
};

// Copies bytes into a std::string so that EXPECT_EQ can compare and print them.
std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(MaskKeys, EachIssuedKeyAgreesOnceWithTheBridge) {
  MaskKeys keys;
  const Bridge bridge;
  const auto first = keys.issue();
  const auto second = keys.issue();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->public_key, second->public_key);

  const auto shared = keys.agree(first->id, bridge.public_key);
  ASSERT_TRUE(shared);
  EXPECT_EQ(text(shared->span()), text(bridge.agree(*first).span()));
  // A second agree on the same id finds nothing: the first call used the key up.
  EXPECT_EQ(keys.agree(first->id, bridge.public_key).error(), MaskKeyError::kGone);

  // Ids that name no key leave every issued key in place.
  const double id = second->id;
  // Half-off ids, an id never issued, zero, a negative, 2^32, NaN and infinity all get kGone
  // without touching the map, so only the second key remains.
  for (const double other :
       {id + 0.5, id - 0.5, id + 1000, 0.0, -1.0, 4294967296.0,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(keys.agree(other, bridge.public_key).error(), MaskKeyError::kGone) << other;
  }
  EXPECT_EQ(keys.size(), 1u);

  // A bridge key that is not one uses the named key up all the same.
  const std::array<std::uint8_t, crypto::kX25519KeySize> zero{};
  // The first peer key is cut to 31 bytes; both peer keys are ones agree rejects with kBadPeer.
  for (const crypto::Bytes peer :
       {crypto::Bytes(bridge.public_key).first(31), crypto::Bytes(zero)}) {
    const auto issued = keys.issue();
    ASSERT_TRUE(issued);
    EXPECT_EQ(keys.agree(issued->id, peer).error(), MaskKeyError::kBadPeer);
    // The rejected agreement still consumed the key, so a good peer key now gets kGone.
    EXPECT_EQ(keys.agree(issued->id, bridge.public_key).error(), MaskKeyError::kGone);
  }
  // The second key, untouched by every bad-id call above, still agrees, leaving the map empty.
  EXPECT_TRUE(keys.agree(id, bridge.public_key));
  EXPECT_EQ(keys.size(), 0u);
}

TEST(MaskKeys, BeyondTheLimitTheOldestGoes) {
  MaskKeys keys;
  const Bridge bridge;
  std::vector<IssuedMaskKey> issued;
  // Issues kMaxMaskKeys + 1 keys: the last issue drops the first, so the size stays at the cap and
  // the second and last keys still agree.
  for (std::size_t i = 0; i <= kMaxMaskKeys; ++i) issued.push_back(*keys.issue());
  EXPECT_EQ(keys.size(), kMaxMaskKeys);
  EXPECT_EQ(keys.agree(issued.front().id, bridge.public_key).error(), MaskKeyError::kGone);
  EXPECT_TRUE(keys.agree(issued[1].id, bridge.public_key));
  EXPECT_TRUE(keys.agree(issued.back().id, bridge.public_key));
}

// The bridge makes the same keystream with WebCrypto: HKDF-SHA-256 blocks of 8,160 bytes, each
// named "<label> <number>", the last one cut to the length.
TEST(MaskWithKeystream, BlocksOfHkdfNamedByLabelAndNumber) {
  secret::SecretBytes shared(crypto::kX25519KeySize);
  crypto::random_bytes(shared.span());
  // Three blocks: two full ones and a five-byte tail.
  const std::size_t size = 2 * crypto::kHkdfMaxOutput + 5;
  std::vector<std::uint8_t> stream(size, 0);
  ASSERT_TRUE(mask_with_keystream(shared, "reply", stream));
  std::string expected;
  // Builds the expected stream from HKDF directly, with the info strings "reply 0", "reply 1" and
  // "reply 2".
  for (const auto& [info, length] :
       {std::pair{"reply 0", crypto::kHkdfMaxOutput}, std::pair{"reply 1", crypto::kHkdfMaxOutput},
        std::pair{"reply 2", std::size_t{5}}}) {
    expected +=
        text(crypto::hkdf_sha256(shared.span(), {}, crypto::as_bytes(info), length)->span());
  }
  EXPECT_EQ(text(stream), expected);

  // A shorter stream is the start of a longer one; the directions differ; twice is none.
  std::vector<std::uint8_t> body(100, 'x');
  ASSERT_TRUE(mask_with_keystream(shared, "reply", body));
  // Masking 100 'x' bytes with "reply" gives the first 100 stream bytes XORed with 'x'.
  for (std::size_t i = 0; i < body.size(); ++i) EXPECT_EQ(body[i] ^ 'x', stream[i]) << i;
  std::vector<std::uint8_t> request(100, 0);
  ASSERT_TRUE(mask_with_keystream(shared, "request", request));
  EXPECT_NE(text(request), text(std::span(stream).first(100)));
  // Masking the body a second time with the same label restores the plain 'x' bytes.
  ASSERT_TRUE(mask_with_keystream(shared, "reply", body));
  EXPECT_EQ(text(body), std::string(100, 'x'));
}

// Neither our buffers nor the library's keep the shared secret, a keystream or the body.
TEST(MaskWithKeystream, NothingLeftInFreedMemory) {
  MaskKeys keys;
  const Bridge bridge;
  const auto issued = keys.issue();
  ASSERT_TRUE(issued);
  // Computed before the watch, so these marker strings themselves are not counted.
  const std::string shared = text(bridge.agree(*issued).span());
  const std::string body = "{\"op\":\"keep\",\"secret\":\"masked-secret-Qz8v\"}";
  std::vector<std::uint8_t> stream(body.size(), 0);
  std::vector<std::uint8_t> masked(body.begin(), body.end());
  {
    // Makes the expected keystream and the masked body outside the watch; the local SecretBytes is
    // gone before watching starts.
    const secret::SecretBytes copy = bridge.agree(*issued);
    ASSERT_TRUE(mask_with_keystream(copy, "request", stream));
    ASSERT_TRUE(mask_with_keystream(copy, "request", masked));
  }
  const std::string keystream = text(stream);
  bool opened_right = false;
  std::size_t dirty = 0;
  std::size_t freed = 0;
  {
    testing::HeapWatch watch({shared, keystream, "masked-secret-Qz8v"});
    {
      // Goes through MaskKeys::agree, so the map's freed private half and the returned secret are
      // both inside the watch.
      auto agreed = keys.agree(issued->id, bridge.public_key);
      ASSERT_TRUE(agreed);
      // Unmasking happens in place inside a SecretBytes, and the comparison is made in the same
      // scope, before that buffer is freed.
      secret::SecretBytes opened{std::span<const std::uint8_t>(masked)};
      ASSERT_TRUE(mask_with_keystream(*agreed, "request", opened.span()));
      opened_right =
          std::equal(opened.span().begin(), opened.span().end(), body.begin(), body.end());
    }
    dirty = watch.dirty();
    freed = watch.freed();
  }
  EXPECT_TRUE(opened_right);
  // At least one block must have been freed while watched, otherwise zero dirty would prove
  // nothing.
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(dirty, 0u);
}

}  // namespace
}  // namespace pelmoran::quick

/*
 * Tests the round trip of the extension key through ExtUnlockState. The tests cover the byte
 * layout of a wrapped value, the order in which each direction answers its refusals, and replay
 * within one slot opening. They also cover slot expiry, the 64-value limit, and concurrent
 * unwraps. Most tests use the BridgeTest fixture's state, whose approve_at opens a slot at a given
 * clock. The helpers compare answers as text, so a key and an error name sit in the same
 * expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "ext_unlock/bridge_test_fixture.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/fake_sealed_store.hpp"

namespace pelmoran::ext_unlock {
namespace {

// The base64url text of `size` bytes, each equal to `fill`; the default size is a valid extension
// key.
std::string key_text(std::uint8_t fill, std::size_t size = 32) {
  return codec::base64url_encode(std::vector<std::uint8_t>(size, fill));
}

class ExtWrapTest : public BridgeTest {
 protected:
  // Expects success but still returns "" on failure, so the test goes on and reports any later
  // mismatches.
  std::string wrap(std::string_view k) {
    auto w = state_->wrap_extension_key(k);
    EXPECT_TRUE(w) << to_string(w.error());
    return w.value_or("");
  }

  // The unwrapped key as text, or the error code.
  std::string unwrap(std::string_view w, std::int64_t now) {
    // Error codes come back as their names ("bad", "used", "closed", ...), which cannot collide
    // with a 43-character key text.
    const auto key = state_->unwrap_extension_key(w, now);
    return key ? codec::base64url_encode(key->span()) : std::string(to_string(key.error()));
  }

  // A wrapped value of the right form with `edit` applied to its bytes.
  std::string edited(std::string_view w, auto edit) {
    // Assumes `w` decodes; the edit works on the raw 93 bytes, and the result is encoded again.
    auto bytes = *codec::base64url_decode(w);
    edit(bytes);
    return codec::base64url_encode(bytes);
  }
};

// Opens a wrapped value with the primitives alone, from its published layout and labels, so a
// change to either on the wrapping side shows here and not only as a failed round trip.
TEST(ExtWrap, TheWrappedValueOpensFromItsLayoutAlone) {
  // FakeRandom hands the script out in order. This relies on wrap_extension_key filling the
  // ephemeral secret before the nonce.
  std::vector<std::uint8_t> script(32, 0x11);  // ephemeral secret key, then the nonce
  for (std::uint8_t i = 0; i < 12; ++i) script.push_back(0xA0 + i);
  testing::FakeRandom random(script);
  const std::array<std::uint8_t, 32> bridge_secret = [] {
    std::array<std::uint8_t, 32> b{};
    b.fill(0x5C);
    return b;
  }();
  const auto bridge_public = crypto::x25519_public_key(bridge_secret);
  ASSERT_TRUE(bridge_public);
  auto state = ExtUnlockState::build(
      std::make_unique<testing::FakeSealedStore>(std::make_shared<testing::FakeDisk>()),
      *bridge_public, random);
  state->set_ext_enabled(true);
  const std::vector<std::uint8_t> k(32, 0x77);
  const auto w = state->wrap_extension_key(codec::base64url_encode(k));
  ASSERT_TRUE(w);
  // 93 bytes in unpadded base64url is 93 × 4 / 3 = 124 characters.
  ASSERT_EQ(w->size(), 124u);
  const auto bytes = *codec::base64url_decode(*w);
  ASSERT_EQ(bytes.size(), 93u);
  const crypto::Bytes all(bytes);

  EXPECT_EQ(bytes[0], 0x01);
  const auto ephemeral_public = crypto::x25519_public_key(std::span(script).first(32));
  ASSERT_TRUE(ephemeral_public);
  EXPECT_TRUE(std::ranges::equal(all.subspan(1, 32), *ephemeral_public));
  // The nonce sits right after the version byte and the 32-byte ephemeral key, at offset 33.
  EXPECT_TRUE(std::ranges::equal(all.subspan(33, 12), std::span(script).subspan(32)));

  const auto shared = crypto::x25519_shared_secret(std::span(script).first(32), *bridge_public);
  ASSERT_TRUE(shared);
  std::vector<std::uint8_t> salt(ephemeral_public->begin(), ephemeral_public->end());
  salt.insert(salt.end(), bridge_public->begin(), bridge_public->end());
  const auto key = crypto::hkdf_sha256(shared->span(), salt,
                                       crypto::as_bytes("pelmoran/v1/bridge-wrap-key"), 32);
  ASSERT_TRUE(key);
  const auto opened =
      crypto::aes256gcm_open(key->span(), all.subspan(33, 12),
                             crypto::as_bytes("pelmoran/v1/bridge-aad"), all.subspan(45));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::ranges::equal(opened->span(), k));
}

// Each case pins which refusal wins when several apply: off before decoding, then decoding, then a
// missing key pair.
TEST_F(ExtWrapTest, WrapAnswersInItsOrderOfTests) {
  struct Case {
    const char* name;
    bool enabled;
    bool has_key;
    std::string k;
    std::string answer;
  };
  const Case cases[] = {
      {"off, whatever k", false, true, "not base64url", "off"},
      {"off with a valid k", false, true, key_text(1), "off"},
      {"31-byte k", true, true, key_text(1, 31), "bad"},
      {"33-byte k", true, true, key_text(1, 33), "bad"},
      {"padded k", true, true, key_text(1) + "=", "bad"},
      {"standard alphabet", true, true, codec::base64_encode(std::vector<std::uint8_t>(32, 0xfb)),
       "bad"},
      {"malformed k without a key", true, false, key_text(1, 31), "bad"},
      {"valid k without a key", true, false, key_text(1), "not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its settings behind, so each case first rebuilds its own enabled flag
    // and key pair in this order.
    state_->set_ext_enabled(true);
    if (c.has_key) state_->enroll_ext_keypair(secret_);
    state_->set_ext_enabled(c.enabled);
    if (!c.has_key) state_->forget_ext_keypair();
    if (c.enabled && c.has_key) state_->enroll_ext_keypair(secret_);
    const auto w = state_->wrap_extension_key(c.k);
    ASSERT_FALSE(w);
    EXPECT_EQ(to_string(w.error()), c.answer);
  }
}

TEST_F(ExtWrapTest, WrapsWhileLockedAndClosedAndOpensOncePerOpening) {
  state_->set_ext_enabled(true);
  state_->enroll_ext_keypair(secret_);
  ASSERT_FALSE(state_->ext_unlock_status(0).open);
  const std::string k = key_text(7);
  // Wrapping needs only an enrolled key pair, not an open slot.
  const std::string w = wrap(k);  // session still locked, no slot
  EXPECT_EQ(w.size(), 124u);
  EXPECT_NE(wrap(k), w);  // a fresh ephemeral key and nonce every time
  EXPECT_EQ(unwrap(w, 0), "closed");

  approve_at(1'000);
  EXPECT_EQ(unwrap(w, 1'000), k);
  EXPECT_EQ(unwrap(w, 1'001), "used");
  // A new wrap of the same key has a new digest, so it opens although `k` was just unwrapped.
  EXPECT_EQ(unwrap(wrap(k), 1'002), k);  // another value of the same key is another value

  approve_at(2'000);  // the next approval starts an empty list
  // A new approval starts an empty used list, so the value refused as "used" opens again.
  EXPECT_EQ(unwrap(w, 2'000), k);
}

TEST_F(ExtWrapTest, UnwrapRefusals) {
  // Each refusal is tried twice. The second answer matching the first shows that the first left no
  // digest behind.
  approve_at(0);
  const std::string k = key_text(9);
  const std::string w = wrap(k);
  struct Case {
    const char* name;
    std::string w;
    std::string answer;
  };
  const Case cases[] = {
      {"not base64url", "!!!", "bad"},
      {"padded", w + "=", "bad"},
      {"one byte short", edited(w, [](auto& b) { b.pop_back(); }), "bad"},
      {"one byte long", edited(w, [](auto& b) { b.push_back(0); }), "bad"},
      {"version 2", edited(w, [](auto& b) { b[0] = 0x02; }), "bad"},
      {"a flipped tag bit", edited(w, [](auto& b) { b.back() ^= 1; }), "bad"},
      {"a flipped nonce bit", edited(w, [](auto& b) { b[33] ^= 1; }), "bad"},
      {"a small-order ephemeral key (0)",
       edited(w, [](auto& b) { std::fill(b.begin() + 1, b.begin() + 33, 0); }), "bad"},
      {"a small-order ephemeral key (1)",
       edited(w,
              [](auto& b) {
                std::fill(b.begin() + 1, b.begin() + 33, 0);
                b[1] = 1;
              }),
       "bad"},
      {"empty", "", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrap(c.w, 1), c.answer);
    EXPECT_EQ(unwrap(c.w, 1), c.answer);  // refused values are not recorded
  }
  // The unedited value still opens, since none of the refusals above used up the slot.
  EXPECT_EQ(unwrap(w, 1), k);
}

TEST_F(ExtWrapTest, UnwrapIsOffClosedOrExpired) {
  const std::string k = key_text(3);
  approve_at(0);
  const std::string w = wrap(k);
  // 60 000 ms after an opening at 0, the slot counts as expired.
  EXPECT_EQ(unwrap(w, 60'000), "closed");
  EXPECT_EQ(unwrap(w, 0), "closed");  // the expired slot is gone
  approve_at(100);
  EXPECT_EQ(unwrap(w, 99), "closed");  // a clock before the opening
  approve_at(100);
  state_->set_ext_enabled(false);
  // The off check comes first, so even text that does not decode answers "off".
  EXPECT_EQ(unwrap("!!!", 100), "off");
}

TEST_F(ExtWrapTest, AValueWrappedToAnOlderKeyPairDoesNotOpen) {
  approve_at(0);
  const std::string k = key_text(4);
  const std::string w = wrap(k);
  // Enrolling replaces the key pair after `w` was wrapped to the old public key. The new slot's
  // secret then derives a different wrapping key.
  state_->enroll_ext_keypair(secret_);
  approve_at(1);
  EXPECT_EQ(unwrap(w, 1), "bad");
  EXPECT_EQ(unwrap(wrap(k), 1), k);
}

TEST_F(ExtWrapTest, WrapRefusesABridgeKeyOfSmallOrder) {
  // The state is built with a default PublicKey as its bridge key. The test expects key agreement
  // with that key to fail, so wrapping answers kBad.
  auto state = ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_), PublicKey{},
                                     random_);
  state->set_ext_enabled(true);
  EXPECT_EQ(state->wrap_extension_key(key_text(1)).error(), ExtUnlockError::kBad);
}

TEST_F(ExtWrapTest, SixtyFourValuesPerOpening) {
  approve_at(0);
  const std::string k = key_text(5);
  std::vector<std::string> values;
  // 66 distinct values: the first 64 fill the list, and the 65th and 66th go past it.
  for (int i = 0; i < 66; ++i) values.push_back(wrap(k));
  for (int i = 0; i < 63; ++i) ASSERT_EQ(unwrap(values[i], 10), k) << i;
  // A repeat answers "used" without taking a place in the list.
  EXPECT_EQ(unwrap(values[3], 10), "used");
  EXPECT_EQ(unwrap(values[63], 10), k);  // the 64th still opens
  // A 65th request that does not decode is refused before the count and leaves the slot open.
  EXPECT_EQ(unwrap("not base64url", 10), "bad");
  EXPECT_TRUE(state_->ext_unlock_status(10).open);
  // With 64 digests recorded, the 65th distinct value closes the slot instead of opening.
  EXPECT_EQ(unwrap(values[64], 10), "closed");
  EXPECT_FALSE(state_->ext_unlock_status(10).open);
  // Once closed, the slot stays closed until the next approval.
  EXPECT_EQ(unwrap(values[65], 10), "closed");

  // Once the list is full even a value already opened closes the slot rather than "used".
  approve_at(20);
  // After a new approval, the list is empty and the same 64 values open again.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(unwrap(values[i], 20), k) << i;
  EXPECT_EQ(unwrap(values[0], 20), "closed");
}

TEST_F(ExtWrapTest, ConcurrentUnwrapsOfOneValueGiveOneKey) {
  approve_at(0);
  const std::string k = key_text(6);
  const std::string w = wrap(k);
  // Both threads unwrap the same value at once. Because the whole unwrap holds the state's mutex,
  // exactly one thread gets the key.
  auto a = std::async(std::launch::async, [&] { return unwrap(w, 1); });
  auto b = std::async(std::launch::async, [&] { return unwrap(w, 1); });
  std::vector<std::string> answers = {a.get(), b.get()};
  // Sorted, so the check does not depend on which thread won.
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{k, "used"}));
}

}  // namespace
}  // namespace pelmoran::ext_unlock

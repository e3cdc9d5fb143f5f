/*
 * Checks the public-blob layout, the usage-authorization hash and wrapping and opening through the
 * PinWrap fixture. The fixture's `decrypt` decrypts with one shared software RSA key and records
 * in `asked` how many RSA parts each call received. It can also replace the answer at index
 * `fail_at` with the scripted `failure`. Tests that run several cases clear `asked` and set
 * `failure` and `fail_at` before each case, because the lambda reads them through `this`.
 */
#include "quick_store/pin_wrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/software_rsa.hpp"
#include "quick_store/hello_sealing.hpp"

namespace pelmoran::quick_store {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct PinWrap : ::testing::Test {
  static const testing::SoftwareRsa& rsa() {
    // A function-local static, built on first use and shared by every test, so the key is
    // generated once.
    static const testing::SoftwareRsa key;
    return key;
  }
  SystemRandom random;
  // How many RSA parts each use of the key was asked for.
  std::vector<std::size_t> asked;
  // The key's answer: the real decryptions, until a scripted failure at `fail_at` stops them.
  std::optional<PinUnwrapError> failure;
  std::size_t fail_at = 0;
  // Captures `this`, so a test changes the answer by assigning `failure` and `fail_at` instead of
  // replacing the lambda.
  KeyDecrypt decrypt = [this](Bytes auth, std::span<const Bytes> parts) {
    asked.push_back(parts.size());
    EXPECT_EQ(auth.size(), 32u);
    KeyPlaintexts keys;
    // The loop ends at the first failure, keeping the KeyDecrypt rule that nothing after a failure
    // is opened.
    for (std::size_t i = 0; i < parts.size() && !keys.failure; ++i) {
      auto plain = rsa().decrypt(parts[i]);
      // A scripted failure wins even when the real decryption at that index succeeded.
      if (failure && i == fail_at) {
        keys.failure = failure;
      } else if (!plain) {
        // A part that the software key cannot decrypt reports kGone.
        keys.failure = PinUnwrapError::kGone;
      } else {
        keys.opened.push_back(std::move(*plain));
      }
    }
    return keys;
  };

  std::expected<secret::SecretBytes, PinUnwrapError> open_one(std::string_view wrapped,
                                                              std::string_view context) {
    const WrapToOpen wrap{wrapped, context};
    auto opened = unwrap_with_key(decrypt, "v", {&wrap, 1});
    EXPECT_EQ(opened.size(), 1u);
    return std::move(opened.at(0));
  }

  std::string wrap(std::string_view plaintext, std::string_view context) {
    auto wrapped = wrap_to_public_key(random, rsa().public_blob(), bytes_of(plaintext), context);
    EXPECT_TRUE(wrapped);
    // Returns an empty string on failure, after EXPECT_TRUE has already recorded it.
    return wrapped.value_or("");
  }
};

TEST(RsaPublicBlob, LayoutOfTheBCryptPublicKey) {
  const std::vector<std::uint8_t> exponent = {0x00, 0x01, 0x00, 0x01};
  const std::vector<std::uint8_t> modulus = {0x00, 0x40, 0xAB, 0xCD};
  // The exponent 00 01 00 01 trims to 01 00 01 and the modulus to 40 AB CD; 0x40 has one clear top
  // bit, so 24 - 1 = 23.
  const auto blob = rsa_public_blob(exponent, modulus);
  // "RSA1", 23 bits, 3-byte exponent, 3-byte modulus, no primes; leading zeros dropped.
  const std::vector<std::uint8_t> expected = {0x52, 0x53, 0x41, 0x31, 23, 0, 0, 0,    3,    0,
                                              0,    0,    3,    0,    0,  0, 0, 0,    0,    0,
                                              0,    0,    0,    0,    1,  0, 1, 0x40, 0xAB, 0xCD};
  EXPECT_EQ(blob, expected);
  const auto parsed = parse_rsa_public_blob(blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::vector(parsed->exponent.begin(), parsed->exponent.end()),
            (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(std::vector(parsed->modulus.begin(), parsed->modulus.end()),
            (std::vector<std::uint8_t>{0x40, 0xAB, 0xCD}));

  auto wrong_magic = blob;
  wrong_magic[0] = 'X';
  auto long_blob = blob;
  long_blob.push_back(0);
  // Each case is rejected: a wrong magic byte, one extra byte, one missing byte, and 23 bytes,
  // which is shorter than the header.
  for (const auto& bad : {wrong_magic, long_blob, std::vector(blob.begin(), blob.end() - 1),
                          std::vector(blob.begin(), blob.begin() + 23)}) {
    EXPECT_FALSE(parse_rsa_public_blob(bad));
  }
}

TEST(PinUsageAuth, IsTheSha256OfTheVerifierAsSent) {
  const auto auth = pin_usage_auth("abc");
  EXPECT_EQ(codec::hex_encode(auth.span()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A verifier one character different gives a different authorization.
  EXPECT_NE(codec::hex_encode(pin_usage_auth("abd").span()), codec::hex_encode(auth.span()));
}

TEST_F(PinWrap, WrapsOpenUnderTheirOwnContextOnly) {
  const auto context = pin_context("acct", "tenant", kSecretPurpose);
  const auto wrapped = wrap("the vault's secret", context);
  // n ‖ 256 bytes of RSA ‖ nonce ‖ ciphertext ‖ tag.
  const auto raw = codec::base64_decode(wrapped);
  ASSERT_TRUE(raw);
  // 256 RSA bytes plus the 18-byte plaintext, plus 30 = 2 length bytes + 12 nonce + 16 tag.
  EXPECT_EQ(raw->size(), 256u + 18u + 30u);
  // The length field 01 00 is big-endian 256.
  EXPECT_EQ((*raw)[0], 1);
  EXPECT_EQ((*raw)[1], 0);

  const auto opened = open_one(wrapped, context);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "the vault's secret");

  // Another purpose, account or tenant fails the tag; so does another wrap's RSA part.
  for (const auto& other : {pin_context("acct", "tenant", kTokenPurpose),
                            pin_context("acct2", "tenant", kSecretPurpose),
                            pin_context("acct", "tenant2", kSecretPurpose)}) {
    // Each context differs in one field, so the GCM tag fails and the error is kGone rather than a
    // key error.
    EXPECT_EQ(open_one(wrapped, other).error(), PinUnwrapError::kGone);
  }

  // Fresh key and nonce every time.
  EXPECT_NE(wrap("the vault's secret", context), wrapped);
}

TEST_F(PinWrap, EmptyPlaintextWrapsToThirtyBytesMoreThanTheRsaPart) {
  const auto wrapped = wrap("", "ctx");
  // An empty plaintext leaves only 2 + 12 + 16 = 30 bytes beside the RSA part.
  EXPECT_EQ(codec::base64_decode(wrapped)->size(), 256u + 30u);
  const auto opened = open_one(wrapped, "ctx");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(PinWrap, EnvelopeSizes) {
  // A valid envelope of 2 + 256 + 12 + 1 + 16 = 287 bytes, cut down by `head` to build the short
  // cases.
  const auto good = *codec::base64_decode(wrap("x", "ctx"));
  const auto b64 = [](std::vector<std::uint8_t> bytes) { return codec::base64_encode(bytes); };
  const auto head = [&](std::size_t n) { return std::vector(good.begin(), good.begin() + n); };
  // Up to 2 + 256 + 11 bytes, parse_wrapped refuses the wrap and the key is never asked. From n +
  // 14 bytes, and for 14 zero bytes with n = 0, the structure passes, the key is asked, and the
  // missing tag gives kGone.
  const struct {
    std::string name;
    std::string text;
    bool asks_key;  // the structure passes, so the key is asked before the rest is judged
  } cases[] = {
      {"not base64", "%%%%", false},
      {"unpadded base64", b64(good).substr(0, b64(good).size() - 1), false},
      {"empty", "", false},
      {"one byte", b64({1}), false},
      {"length field beyond the envelope", b64(head(2 + 256 + 11)), false},
      {"exactly n + 14, no ciphertext or tag", b64(head(2 + 256 + 12)), true},
      {"15 bytes of tag", b64(head(2 + 256 + 12 + 15)), true},
      {"length 0 and a nonce", b64(std::vector<std::uint8_t>(14)), true},
  };
  for (const auto& c : cases) {
    asked.clear();
    const auto opened = open_one(c.text, "ctx");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), PinUnwrapError::kGone) << c.name;
    // The count of key calls shows in which order the structure and tag checks run.
    EXPECT_EQ(asked.size(), c.asks_key ? 1u : 0u) << c.name;
  }
}

TEST_F(PinWrap, TheKeysFailuresPassThroughAndAWrongKeySizeIsGone) {
  const auto wrapped = wrap("x", "ctx");
  // Each error, scripted at index 0, comes back unchanged as the wrap's result.
  for (const auto f : {PinUnwrapError::kWrong, PinUnwrapError::kGone, PinUnwrapError::kLocked,
                       PinUnwrapError::kOther, PinUnwrapError::kFailed}) {
    failure = f;
    EXPECT_EQ(open_one(wrapped, "ctx").error(), f);
  }
  failure.reset();
  // A 31-byte key plaintext fails the 32-byte size check, so opening reports kGone.
  decrypt = [](Bytes, std::span<const Bytes>) {
    KeyPlaintexts keys;
    keys.opened.emplace_back(31);
    return keys;
  };
  EXPECT_EQ(open_one(wrapped, "ctx").error(), PinUnwrapError::kGone);
  // A key that gives fewer plaintexts than asked, and says no failure, failed.
  decrypt = [](Bytes, std::span<const Bytes>) { return KeyPlaintexts{}; };
  EXPECT_EQ(open_one(wrapped, "ctx").error(), PinUnwrapError::kOther);
}

// Several wraps, one use of the key for all of their RSA parts: each opens in order until the
// first that does not, which stops the rest; a wrap whose structure fails is not asked for, nor
// any after it.
TEST_F(PinWrap, SeveralWrapsOpenWithOneUseOfTheKeyUntilTheFirstFailure) {
  using Result = std::optional<PinUnwrapError>;  // none: opened
  // The two contexts differ, so opening one wrap under the other's context fails its tag.
  const std::string first = wrap("first", "ctx-1");
  const std::string second = wrap("second", "ctx-2");
  // `asked` lists the part count of each key call: nothing when the first is malformed, {1} when
  // only the second is. "The second fails its tag" reuses the first wrap under ctx-2.
  const struct {
    std::string name;
    std::string_view first_text;
    std::string_view first_context;
    std::string_view second_text;
    std::optional<PinUnwrapError> failure;
    std::size_t fail_at;
    std::vector<std::size_t> asked;
    Result first_result;
    Result second_result;
  } cases[] = {
      {"both open", first, "ctx-1", second, {}, 0, {2}, {}, {}},
      {"the key refuses the first",
       first,
       "ctx-1",
       second,
       PinUnwrapError::kWrong,
       0,
       {2},
       PinUnwrapError::kWrong,
       PinUnwrapError::kWrong},
      {"the key fails at the second",
       first,
       "ctx-1",
       second,
       PinUnwrapError::kOther,
       1,
       {2},
       {},
       PinUnwrapError::kOther},
      {"the first fails its tag",
       first,
       "ctx-2",
       second,
       {},
       0,
       {2},
       PinUnwrapError::kGone,
       PinUnwrapError::kGone},
      {"the first is malformed",
       "%%%%",
       "ctx-1",
       second,
       {},
       0,
       {},
       PinUnwrapError::kGone,
       PinUnwrapError::kGone},
      {"the second is malformed", first, "ctx-1", "%%%%", {}, 0, {1}, {}, PinUnwrapError::kGone},
      {"the second fails its tag", first, "ctx-1", first, {}, 0, {2}, {}, PinUnwrapError::kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    failure = c.failure;
    fail_at = c.fail_at;
    // The second wrap is always opened under "ctx-2"; only the first's text and context vary per
    // case.
    const WrapToOpen wraps[] = {{c.first_text, c.first_context}, {c.second_text, "ctx-2"}};
    const auto opened = unwrap_with_key(decrypt, "v", wraps);
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(opened.size(), 2u);
    const Result results[] = {c.first_result, c.second_result};
    const std::string_view plaintexts[] = {"first", "second"};
    for (std::size_t i = 0; i < 2; ++i) {
      if (results[i]) {
        ASSERT_FALSE(opened[i]) << i;
        EXPECT_EQ(opened[i].error(), *results[i]) << i;
      } else {
        ASSERT_TRUE(opened[i]) << i;
        EXPECT_EQ(std::string(opened[i]->span().begin(), opened[i]->span().end()), plaintexts[i]);
      }
    }
  }
}

TEST_F(PinWrap, NoWrapWithoutAUsablePublicKey) {
  testing::FakeRandom fake;
  // An empty blob is shorter than the header, and zeroing byte 0 breaks the magic. Both stop at
  // parse_rsa_public_blob before any RSA or AES work.
  EXPECT_FALSE(wrap_to_public_key(fake, {}, bytes_of("x"), "ctx"));
  auto blob = rsa().public_blob();
  blob[0] = 0;
  EXPECT_FALSE(wrap_to_public_key(fake, blob, bytes_of("x"), "ctx"));
}

}  // namespace
}  // namespace pelmoran::quick_store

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
    static const testing::SoftwareRsa key;
    return key;
  }
  SystemRandom random;
  int decrypts = 0;
  // The key's answer: the real decryption, unless a failure is scripted.
  std::optional<PinUnwrapError> failure;
  KeyDecrypt decrypt =
      [this](Bytes auth, Bytes rsa_part) -> std::expected<secret::SecretBytes, PinUnwrapError> {
    ++decrypts;
    EXPECT_EQ(auth.size(), 32u);
    if (failure) return std::unexpected(*failure);
    auto plain = rsa().decrypt(rsa_part);
    if (!plain) return std::unexpected(PinUnwrapError::kGone);
    return std::move(*plain);
  };

  std::string wrap(std::string_view plaintext, std::string_view context) {
    auto wrapped = wrap_to_public_key(random, rsa().public_blob(), bytes_of(plaintext), context);
    EXPECT_TRUE(wrapped);
    return wrapped.value_or("");
  }
};

TEST(RsaPublicBlob, LayoutOfTheBCryptPublicKey) {
  const std::vector<std::uint8_t> exponent = {0x00, 0x01, 0x00, 0x01};
  const std::vector<std::uint8_t> modulus = {0x00, 0x40, 0xAB, 0xCD};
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
  for (const auto& bad : {wrong_magic, long_blob, std::vector(blob.begin(), blob.end() - 1),
                          std::vector(blob.begin(), blob.begin() + 23)}) {
    EXPECT_FALSE(parse_rsa_public_blob(bad));
  }
}

TEST(PinUsageAuth, IsTheSha256OfTheVerifierAsSent) {
  const auto auth = pin_usage_auth("abc");
  EXPECT_EQ(codec::hex_encode(auth.span()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(codec::hex_encode(pin_usage_auth("abd").span()), codec::hex_encode(auth.span()));
}

TEST_F(PinWrap, WrapsOpenUnderTheirOwnContextOnly) {
  const auto context = pin_context("acct", "tenant", kSecretPurpose);
  const auto wrapped = wrap("the vault's secret", context);
  // n ‖ 256 bytes of RSA ‖ nonce ‖ ciphertext ‖ tag.
  const auto raw = codec::base64_decode(wrapped);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 256u + 18u + 30u);
  EXPECT_EQ((*raw)[0], 1);
  EXPECT_EQ((*raw)[1], 0);

  const auto opened = unwrap_with_key(decrypt, "1234", wrapped, context);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "the vault's secret");

  // Another purpose, account or tenant fails the tag; so does another wrap's RSA part.
  for (const auto& other : {pin_context("acct", "tenant", kTokenPurpose),
                            pin_context("acct2", "tenant", kSecretPurpose),
                            pin_context("acct", "tenant2", kSecretPurpose)}) {
    EXPECT_EQ(unwrap_with_key(decrypt, "1234", wrapped, other).error(), PinUnwrapError::kGone);
  }

  // Fresh key and nonce every time.
  EXPECT_NE(wrap("the vault's secret", context), wrapped);
}

TEST_F(PinWrap, EmptyPlaintextWrapsToThirtyBytesMoreThanTheRsaPart) {
  const auto wrapped = wrap("", "ctx");
  EXPECT_EQ(codec::base64_decode(wrapped)->size(), 256u + 30u);
  const auto opened = unwrap_with_key(decrypt, "v", wrapped, "ctx");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(PinWrap, EnvelopeSizes) {
  const auto good = *codec::base64_decode(wrap("x", "ctx"));
  const auto b64 = [](std::vector<std::uint8_t> bytes) { return codec::base64_encode(bytes); };
  const auto head = [&](std::size_t n) { return std::vector(good.begin(), good.begin() + n); };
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
    decrypts = 0;
    const auto opened = unwrap_with_key(decrypt, "v", c.text, "ctx");
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), PinUnwrapError::kGone) << c.name;
    EXPECT_EQ(decrypts, c.asks_key ? 1 : 0) << c.name;
  }
}

TEST_F(PinWrap, TheKeysFailuresPassThroughAndAWrongKeySizeIsGone) {
  const auto wrapped = wrap("x", "ctx");
  for (const auto f : {PinUnwrapError::kWrong, PinUnwrapError::kGone, PinUnwrapError::kLocked,
                       PinUnwrapError::kOther, PinUnwrapError::kFailed}) {
    failure = f;
    EXPECT_EQ(unwrap_with_key(decrypt, "v", wrapped, "ctx").error(), f);
  }
  const KeyDecrypt short_key = [](Bytes,
                                  Bytes) -> std::expected<secret::SecretBytes, PinUnwrapError> {
    return secret::SecretBytes(31);
  };
  EXPECT_EQ(unwrap_with_key(short_key, "v", wrapped, "ctx").error(), PinUnwrapError::kGone);
}

TEST_F(PinWrap, NoWrapWithoutAUsablePublicKey) {
  testing::FakeRandom fake;
  EXPECT_FALSE(wrap_to_public_key(fake, {}, bytes_of("x"), "ctx"));
  auto blob = rsa().public_blob();
  blob[0] = 0;
  EXPECT_FALSE(wrap_to_public_key(fake, blob, bytes_of("x"), "ctx"));
}

}  // namespace
}  // namespace pelmoran::quick_store

/*
 * Exercises the sealing helpers with real randomness, and with a scripted random source where
 * exact bytes matter. The plain AES-GCM tests pin the 28-byte overhead, fresh nonces, and refusal
 * of any altered blob, key or aad. The Hello fixture builds the whole chain: a key from signature
 * and challenge, a keypair sealed under that key, and values sealed to the public key. It checks
 * that values open again only with the unwrapped private key and the matching context.
 * Fixed-answer tests pin the layout and the labels, and the rest cover bad recipient keys, the
 * context text and the hex output.
 */
#include "quick_store/hello_sealing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "fakes/fake_random.hpp"
#include "random/random.hpp"

namespace pelmoran::quick_store {
namespace {

using testing::FakeRandom;

// A 32-byte key of one repeated byte; different fill values give different keys.
std::vector<std::uint8_t> key_of(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Dereferences without a check, so it is used only on text that the helpers themselves produced.
std::vector<std::uint8_t> decoded(std::string_view text) { return *codec::base64_decode(text); }

// Re-encodes the first n decoded bytes, giving well-formed base64 of a truncated blob, so the
// length check, not the decoder, is what refuses it.
std::string b64_prefix(std::string_view text, std::size_t n) {
  const auto all = decoded(text);
  return codec::base64_encode(std::span(all).first(n));
}

std::string as_text(const secret::SecretBytes& b) { return {b.data(), b.data() + b.size()}; }

TEST(AesGcmSeal, BlobIsNonceCiphertextTagAndOpensAgain) {
  SystemRandom random;
  const auto key = key_of(7);
  // The sizes include zero and straddle 32, the key size.
  for (const std::size_t n : {0u, 1u, 31u, 32u, 33u, 1000u}) {
    const std::vector<std::uint8_t> plaintext(n, 0x5A);
    const auto sealed = aes_gcm_seal_b64(random, key, plaintext, "aad");
    ASSERT_TRUE(sealed);
    // 28 is the 12-byte nonce plus the 16-byte tag.
    EXPECT_EQ(decoded(*sealed).size(), 28 + n);
    const auto opened = aes_gcm_open_b64(key, *sealed, "aad");
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), plaintext);
  }
}

TEST(AesGcmSeal, FreshNonceEveryCall) {
  SystemRandom random;
  const auto key = key_of(1);
  const auto a = aes_gcm_seal_b64(random, key, bytes("same"), "ctx");
  const auto b = aes_gcm_seal_b64(random, key, bytes("same"), "ctx");
  ASSERT_TRUE(a && b);
  // Key, plaintext and aad are the same, so only the fresh nonce can make the two texts differ.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(aes_gcm_open_b64(key, *a, "ctx"));
  EXPECT_TRUE(aes_gcm_open_b64(key, *b, "ctx"));
}

TEST(AesGcmOpen, RefusesEverythingButTheExactBlob) {
  SystemRandom random;
  const auto key = key_of(3);
  const auto sealed = *aes_gcm_seal_b64(random, key, bytes("secret value"), "ctx|secret");
  const auto empty = *aes_gcm_seal_b64(random, key, {}, "ctx|secret");
  auto flipped = decoded(sealed);
  // Byte 14 lies past the 12-byte nonce, inside the ciphertext, so only the tag check can catch
  // the change.
  flipped[14] ^= 0x01;
  // Cutting at the first '=' strips the padding; the assert confirms there was padding to strip.
  const std::string unpadded = empty.substr(0, empty.find('='));
  ASSERT_NE(unpadded, empty) << "28 bytes need one '='";

  EXPECT_TRUE(aes_gcm_open_b64(key, empty, "ctx|secret")->empty()) << "28 bytes: empty plaintext";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
    std::string sealed;
    std::string aad;
  };
  const Case cases[] = {
      {"27 bytes", key, b64_prefix(empty, 27), "ctx|secret"},
      {"no bytes", key, "", "ctx|secret"},
      {"truncated", key, b64_prefix(sealed, decoded(sealed).size() - 1), "ctx|secret"},
      {"wrong key", key_of(4), sealed, "ctx|secret"},
      {"other purpose", key, sealed, "ctx|token"},
      {"flipped byte", key, codec::base64_encode(flipped), "ctx|secret"},
      {"padding removed", key, unpadded, "ctx|secret"},
      {"line break inside", key, sealed.substr(0, 8) + "\n" + sealed.substr(8), "ctx|secret"},
      {"not base64", key, "****", "ctx|secret"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(aes_gcm_open_b64(c.key, c.sealed, c.aad)) << c.what;
    // open_wrapped_key32 opens through the same path, so it must refuse every case as well.
    EXPECT_FALSE(open_wrapped_key32(c.key, c.sealed, c.aad)) << c.what;
  }
}

TEST(OpenWrappedKey32, OnlyExactly32Bytes) {
  SystemRandom random;
  const auto key = key_of(9);
  // The 31- and 33-byte plaintexts open cleanly and are refused only for their length.
  for (const std::size_t n : {0u, 31u, 32u, 33u}) {
    const std::vector<std::uint8_t> plaintext(n, 0x42);
    const auto sealed = *aes_gcm_seal_b64(random, key, plaintext, "aad");
    const auto opened = open_wrapped_key32(key, sealed, "aad");
    EXPECT_EQ(opened.has_value(), n == 32) << n;
    if (opened) {
      // Checks that the last of the 32 bytes came back.
      EXPECT_EQ(opened->span()[31], 0x42);
    }
  }
}

// The whole chain as making and opening a Hello part runs it.
struct HelloFixture : ::testing::Test {
  SystemRandom random;
  const std::vector<std::uint8_t> challenge = std::vector<std::uint8_t>(32, 0xC1);
  const std::vector<std::uint8_t> signature = bytes("signature bytes from the credential");
  // Derived once from the fixed signature and challenge; a later test rebuilds it from the same
  // inputs to show the derivation is deterministic.
  const secret::SecretBytes hello_key = hello_kh_key(signature, challenge);
  const std::string private_ctx = hello_context("acct", "tenant", "private");
  const std::string secret_ctx = hello_context("acct", "tenant", "secret");
  // Keypair creation is assumed to succeed; its private key is sealed with private_ctx as aad, so
  // it opens only under that context.
  const HelloKeypair pair = *new_hello_keypair(random, hello_key.span(), private_ctx);

  secret::SecretBytes private_key() const {
    return *open_wrapped_key32(hello_key.span(), pair.private_w, private_ctx);
  }
};

TEST_F(HelloFixture, SealedValuesOpenWithTheUnwrappedPrivateKey) {
  // 60 sealed bytes give 80 characters and 32 public-key bytes give 44.
  EXPECT_EQ(pair.private_w.size(), 80u);
  EXPECT_EQ(pair.public_key.size(), 44u);
  const auto pk = private_key();
  // The unwrapped private key must reproduce the published public key.
  EXPECT_EQ(codec::base64_encode(*crypto::x25519_public_key(pk.span())), pair.public_key);

  for (const std::size_t n : {0u, 1u, 2u, 3u, 100u}) {
    const std::string plaintext(n, 'p');
    const auto sealed = hello_seal(random, pair.public_key, bytes(plaintext), secret_ctx);
    ASSERT_TRUE(sealed);
    // 60 bytes of overhead plus n, rounded up to whole 3-byte groups of 4 characters each; n = 1
    // gives 4·21 = 84.
    EXPECT_EQ(sealed->size(), 4 * ((60 + n + 2) / 3)) << n;
    const auto opened = hello_unseal(pk.span(), *sealed, secret_ctx);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), plaintext);
  }
}

// Computed outside this code (Python's cryptography package) from the layout and the label, so
// that a mistake made alike in sealing and opening (salt order, label, nonce place) shows here.
TEST(HelloSeal, KnownAnswerFromTheLayoutAlone) {
  std::vector<std::uint8_t> script;
  for (std::uint8_t b = 1; b <= 32; ++b) script.push_back(b);      // the ephemeral private key
  for (std::uint8_t b = 0x40; b < 0x4c; ++b) script.push_back(b);  // the nonce
  // The scripted source hands out the ephemeral key and then the nonce, in the order hello_seal
  // draws them, so the output is fully determined.
  FakeRandom random(script);
  const std::string recipient =
      "HPV5q6RaELodHvBtkfyiqp7QoRUFFWUxVUBdCxjLmmc=";  // private 0x77 × 32
  const auto sealed = hello_seal(random, recipient, bytes("token"), "ctx|token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(
      *sealed,
      "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHxAQUJDREVGR0hJSkv+MTve4b9J9gPu+0UNH7aAxTa9k4g=");
  // Opening with key_of(0x77) shows the fixed blob also round-trips, not only that sealing
  // reproduces it.
  const auto opened = hello_unseal(key_of(0x77), *sealed, "ctx|token");
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), "token");
}

TEST_F(HelloFixture, TwoSealsDifferAndBothOpen) {
  const auto a = *hello_seal(random, pair.public_key, bytes("token"), secret_ctx);
  const auto b = *hello_seal(random, pair.public_key, bytes("token"), secret_ctx);
  EXPECT_NE(a, b);
  const auto head_a = decoded(a);
  const auto head_b = decoded(b);
  EXPECT_FALSE(std::equal(head_a.begin(), head_a.begin() + 32, head_b.begin()))
      << "a fresh ephemeral key each time";
  EXPECT_TRUE(hello_unseal(private_key().span(), a, secret_ctx));
  EXPECT_TRUE(hello_unseal(private_key().span(), b, secret_ctx));
}

TEST_F(HelloFixture, UnsealRefusesShortAndForeignBlobs) {
  const auto pk = private_key();
  const auto empty = *hello_seal(random, pair.public_key, {}, secret_ctx);
  // 60 = 32 ephemeral-key bytes + 12 nonce bytes + 16 tag bytes.
  ASSERT_EQ(decoded(empty).size(), 60u);
  EXPECT_TRUE(hello_unseal(pk.span(), empty, secret_ctx)->empty()) << "60 bytes: empty plaintext";

  const auto sealed = *hello_seal(random, pair.public_key, bytes("unlock secret"), secret_ctx);
  auto flipped = decoded(sealed);
  // Byte 40 lies inside the nonce (bytes 32 to 43), so the altered nonce makes the tag check fail.
  flipped[40] ^= 0x80;
  struct Case {
    const char* what;
    std::string sealed;
    std::string aad;
  };
  // 31 bytes fail the ephemeral-key length check; 32 and 59 bytes pass it and fail the 28-byte
  // check on what follows.
  const Case cases[] = {
      {"31 bytes", b64_prefix(empty, 31), secret_ctx},
      {"32 bytes", b64_prefix(empty, 32), secret_ctx},
      {"59 bytes", b64_prefix(empty, 59), secret_ctx},
      {"purpose token", sealed, hello_context("acct", "tenant", "token")},
      {"other tenant", sealed, hello_context("acct", "tenant2", "secret")},
      {"other account", sealed, hello_context("acct2", "tenant", "secret")},
      {"pin family", sealed, pin_context("acct", "tenant", "secret")},
      {"flipped byte", codec::base64_encode(flipped), secret_ctx},
      {"line break inside", sealed.substr(0, 4) + "\r\n" + sealed.substr(4), secret_ctx},
      {"padding removed", sealed.substr(0, sealed.find('=')), secret_ctx},
  };
  for (const auto& c : cases) EXPECT_FALSE(hello_unseal(pk.span(), c.sealed, c.aad)) << c.what;
}

// Any change to the challenge or the signature derives another key, and the right key under the
// wrong context fails too; rebuilding from the same inputs succeeds.
TEST_F(HelloFixture, PrivateKeyOpensOnlyUnderTheSameSignatureAndChallenge) {
  auto other_challenge = challenge;
  other_challenge[0] ^= 1;
  const auto from_other_challenge = hello_kh_key(signature, other_challenge);
  const auto from_other_signature = hello_kh_key(bytes("another signature"), challenge);
  EXPECT_FALSE(open_wrapped_key32(from_other_challenge.span(), pair.private_w, private_ctx));
  EXPECT_FALSE(open_wrapped_key32(from_other_signature.span(), pair.private_w, private_ctx));
  EXPECT_FALSE(open_wrapped_key32(hello_key.span(), pair.private_w, secret_ctx));
  EXPECT_TRUE(
      open_wrapped_key32(hello_kh_key(signature, challenge).span(), pair.private_w, private_ctx));
}

// FakeRandom counts its draws, so zero drawn shows the key text is checked first; the last case is
// a 32-byte key's base64 cut to 43 characters.
TEST(HelloSeal, RefusesABadRecipientKeyBeforeDrawingRandomBytes) {
  const std::vector<std::uint8_t> k31(31, 9), k33(33, 9);
  const std::string cases[] = {codec::base64_encode(k31), codec::base64_encode(k33), "", "!!!!",
                               codec::base64_encode(key_of(9)).substr(0, 43)};
  for (const auto& key : cases) {
    FakeRandom random;
    EXPECT_FALSE(hello_seal(random, key, bytes("x"), "aad")) << key;
    EXPECT_EQ(random.drawn(), 0u) << key;
  }
}

// A low-order recipient key makes the shared secret all zeros, which anyone can compute.
TEST(HelloSeal, RefusesALowOrderRecipientKey) {
  SystemRandom random;
  std::vector<std::uint8_t> one(32, 0);
  one[0] = 1;
  // All zeros and the little-endian value 1 are both low-order X25519 points, so sealing to either
  // must fail.
  for (const auto& key : {key_of(0), one}) {
    EXPECT_FALSE(hello_seal(random, codec::base64_encode(key), bytes("x"), "aad"));
  }
}

// Pins the key for a signature of bytes 0 to 63 and a fixed challenge, so changing the label or
// the argument order changes this output.
TEST(HelloKey, PinnedToItsLabel) {
  std::vector<std::uint8_t> signature(64);
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> challenge(32, 0xA5);
  const auto key = hello_kh_key(signature, challenge);
  EXPECT_EQ(codec::hex_encode(key.span()),
            "03b04de5f84c5f56c1d6f5550ba23441e3fe78b80333f68b673149341bf8a5cf");
}

TEST(Contexts, HeadThenIdsUnchangedThenPurpose) {
  // An id containing '|' goes in unchanged, an empty tenant yields two adjacent separators, and
  // the two heads keep the families apart for equal ids.
  EXPECT_EQ(hello_context("a|b", "t", "private"),
            std::string(kHelloContextHead) + "|a|b|t|private");
  EXPECT_EQ(pin_context("acct", "", "token"), std::string(kPinContextHead) + "|acct||token");
  EXPECT_NE(hello_context("a", "t", "secret"), pin_context("a", "t", "secret"));
}

TEST(Hex16, LowerCaseTwoDigitsPerByte) {
  std::array<std::uint8_t, 16> ff{};
  ff.fill(0xFF);
  EXPECT_EQ(hex16(ff), std::string(32, 'f'));
  std::array<std::uint8_t, 16> mixed{};
  mixed[0] = 10;
  mixed[15] = 0xAB;
  EXPECT_EQ(hex16(mixed), "0a0000000000000000000000000000ab");
  // 47 = the 15-character prefix + 32 hex digits.
  EXPECT_EQ((std::string(kHelloCredentialPrefix) + hex16(mixed)).size(), 47u);
}

}  // namespace
}  // namespace pelmoran::quick_store

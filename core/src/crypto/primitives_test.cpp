/*
 * Checks the crypto primitives against published known-answer vectors, tampering cases and size
 * limits, using GoogleTest. Small helpers turn hex text into byte vectors and digests back into
 * hex, so each expectation compares against a vector's printed form. The AEAD tests share one
 * table, built by aeads(), whose entries hold a seal/open function pair and its known answer, so
 * that every AEAD goes through the same round-trip, tampering and empty-input checks. The RSA test
 * generates a real key with OpenSSL and decrypts with OpenSSL to confirm the output follows the
 * standard OAEP format.
 */
#include "crypto/primitives.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "codec/codec.hpp"

namespace pelmoran::crypto {
namespace {

// Decodes hex text and dereferences the result without a check, so it is only given well-formed
// literals.
std::vector<std::uint8_t> hex(std::string_view text) { return *codec::hex_decode(text); }
// Takes any byte span, so both digests and vectors convert to it; overload resolution picks this
// one for byte containers and the one above for string literals.
std::string hex(Bytes bytes) { return codec::hex_encode(bytes); }

TEST(Sha256, KnownDigestsAndPartsConcatenate) {
  // The standard SHA-256 digests of the empty input and of "abc".
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256({as_bytes("abc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Parts are hashed as one stream, so an empty middle part adds nothing and the split gives the
  // same digest as the whole.
  EXPECT_EQ(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), sha256({as_bytes("abc")}));
}

// Three RFC 4231 cases: a 20-byte key, a key shorter than the data, and a 131-byte key that
// exceeds the 64-byte block and so must be hashed before use.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Vector {
    std::vector<std::uint8_t> key;
    std::string data;
    const char* mac;
  };
  const Vector vectors[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.data);
    EXPECT_EQ(hex(hmac_sha256(v.key, {as_bytes(v.data)})), v.mac);
    const std::string_view d = v.data;
    // Splitting the data after 3 bytes must give the same MAC, which checks that the parts are fed
    // in order as one message.
    EXPECT_EQ(hex(hmac_sha256(v.key, {as_bytes(d.substr(0, 3)), as_bytes(d.substr(3))})), v.mac);
  }
}

// RFC 5869 test case 1, then test case 3, whose empty salt and info check the zero-salt rule.
TEST(HkdfSha256, Rfc5869VectorsAndLengthLimits) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  auto okm = hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  okm = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex(okm->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // The output limit is 255 blocks of 32 bytes, 8160 bytes; one byte more, and a zero length, are
  // both refused with kBadLength.
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, kHkdfMaxOutput).has_value());
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, kHkdfMaxOutput + 1).error(), CryptoError::kBadLength);
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 0).error(), CryptoError::kBadLength);
}

// Each side derives its public key from its secret, and both pairings must reach the same shared
// secret.
TEST(X25519, Rfc7748Vectors) {
  const std::pair<const char*, const char*> alice = {
      "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"};
  const std::pair<const char*, const char*> bob = {
      "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"};
  EXPECT_EQ(hex(*x25519_public_key(hex(alice.first))), alice.second);
  EXPECT_EQ(hex(*x25519_public_key(hex(bob.first))), bob.second);
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(x25519_shared_secret(hex(alice.first), hex(bob.second))->span()), shared);
  EXPECT_EQ(hex(x25519_shared_secret(hex(bob.first), hex(alice.second))->span()), shared);

  // A further RFC 7748 vector that feeds a scalar and a u-coordinate straight into the
  // shared-secret function rather than a generated key pair.
  EXPECT_EQ(hex(x25519_shared_secret(
                    hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                    ->span()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// u-coordinates 0 and 1 are low-order points, so any secret key multiplied with them gives all
// zeros, which must be refused rather than returned.
TEST(X25519, RefusesLowOrderPeersAndWrongSizes) {
  const auto secret = hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  std::vector<std::uint8_t> zero(32, 0);
  std::vector<std::uint8_t> one(32, 0);
  one[0] = 1;
  EXPECT_EQ(x25519_shared_secret(secret, zero).error(), CryptoError::kZeroSharedSecret);
  EXPECT_EQ(x25519_shared_secret(secret, one).error(), CryptoError::kZeroSharedSecret);
  // A 31-byte peer key and a 33-byte secret key fail the size check with kBadKey before any scalar
  // multiplication.
  EXPECT_EQ(x25519_shared_secret(secret, std::vector<std::uint8_t>(31, 9)).error(),
            CryptoError::kBadKey);
  EXPECT_EQ(x25519_public_key(std::vector<std::uint8_t>(33, 9)).error(), CryptoError::kBadKey);
}

// A sealing primitive and its known answer, to run the same tampering table over both AEADs.
struct Aead {
  const char* name;
  // A pointer to the AES seal function; the XChaCha and portable functions have the same
  // signature, so every entry fits the same slot.
  decltype(&aes256gcm_seal) seal;
  decltype(&aes256gcm_open) open;
  std::vector<std::uint8_t> key, nonce, aad, plaintext;
  std::string sealed;  // ciphertext and tag, hex
};

// Five entries: two AES-GCM known answers through the dispatching functions, the same two through
// OpenSSL's path, and one XChaCha20-Poly1305 answer.
std::vector<Aead> aeads() {
  const std::string_view sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  return {
      // The published GCM test vectors 14 and 16 (McGrew and Viega, AES-256).
      {"aes-gcm zeros",
       aes256gcm_seal,
       aes256gcm_open,
       std::vector<std::uint8_t>(32, 0),
       std::vector<std::uint8_t>(12, 0),
       {},
       std::vector<std::uint8_t>(16, 0),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"aes-gcm with aad", aes256gcm_seal, aes256gcm_open,
       hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       hex("cafebabefacedbaddecaf888"), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2"
           "449a6b525b16aedf5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
      // OpenSSL's, which serves processors without AES instructions, on the same vectors.
      {"aes-gcm zeros, portable",
       detail::aes256gcm_seal_portable,
       detail::aes256gcm_open_portable,
       std::vector<std::uint8_t>(32, 0),
       std::vector<std::uint8_t>(12, 0),
       {},
       std::vector<std::uint8_t>(16, 0),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"aes-gcm with aad, portable", detail::aes256gcm_seal_portable,
       detail::aes256gcm_open_portable,
       hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       hex("cafebabefacedbaddecaf888"), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2"
           "449a6b525b16aedf5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
      // draft-irtf-cfrg-xchacha, appendix A.3.1.
      {"xchacha20-poly1305", xchacha20poly1305_seal, xchacha20poly1305_open,
       hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
       hex("404142434445464748494a4b4c4d4e4f5051525354555657"), hex("50515253c0c1c2c3c4c5c6c7"),
       std::vector<std::uint8_t>(sunscreen.begin(), sunscreen.end()),
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
       "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
       "383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49"},
  };
}

TEST(Aead, KnownAnswersRoundTrip) {
  for (const auto& a : aeads()) {
    SCOPED_TRACE(a.name);
    const auto sealed = a.seal(a.key, a.nonce, a.aad, a.plaintext);
    ASSERT_TRUE(sealed.has_value());
    // Sealing is deterministic for a fixed key and nonce, so the output must match the known hex
    // exactly before the round trip is checked.
    EXPECT_EQ(hex(*sealed), a.sealed);
    const auto opened = a.open(a.key, a.nonce, a.aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), a.plaintext.begin(),
                           a.plaintext.end()));
  }
}

TEST(Aead, EveryTamperingFailsToOpen) {
  for (const auto& a : aeads()) {
    SCOPED_TRACE(a.name);
    const auto sealed = hex(a.sealed);
    // Takes the vector by value, so each call flips a bit in a copy and leaves the original
    // intact.
    auto flip = [](std::vector<std::uint8_t> v, std::size_t at) {
      v[at] ^= 0x01;
      return v;
    };
    std::vector<std::uint8_t> other_aad = a.aad;
    other_aad.push_back(0);
    const std::vector<std::uint8_t> truncated(sealed.begin(), sealed.end() - 1);
    // 15 bytes is shorter than any 16-byte tag; every vector seals to at least 32 bytes, so the
    // slice stays in range.
    const std::vector<std::uint8_t> too_short(sealed.begin(), sealed.begin() + 15);
    std::vector<std::uint8_t> extended = sealed;
    extended.push_back(0);

    // The last byte lies in the tag and the first, for every entry here, in the ciphertext, so
    // both the tag check and the ciphertext binding are exercised.
    EXPECT_EQ(a.open(a.key, a.nonce, a.aad, flip(sealed, sealed.size() - 1)).error(),
              CryptoError::kAuthentication);
    EXPECT_EQ(a.open(a.key, a.nonce, a.aad, flip(sealed, 0)).error(), CryptoError::kAuthentication);
    EXPECT_EQ(a.open(a.key, a.nonce, other_aad, sealed).error(), CryptoError::kAuthentication);
    EXPECT_EQ(a.open(a.key, flip(a.nonce, 0), a.aad, sealed).error(), CryptoError::kAuthentication);
    EXPECT_EQ(a.open(flip(a.key, 31), a.nonce, a.aad, sealed).error(),
              CryptoError::kAuthentication);
    // Wrong lengths of the sealed input, including one shorter than a tag and an empty one, must
    // report kAuthentication rather than kBadLength.
    EXPECT_EQ(a.open(a.key, a.nonce, a.aad, truncated).error(), CryptoError::kAuthentication);
    EXPECT_EQ(a.open(a.key, a.nonce, a.aad, extended).error(), CryptoError::kAuthentication);
    EXPECT_EQ(a.open(a.key, a.nonce, a.aad, too_short).error(), CryptoError::kAuthentication);
    EXPECT_EQ(a.open(a.key, a.nonce, a.aad, {}).error(), CryptoError::kAuthentication);

    const std::vector<std::uint8_t> short_key(a.key.begin(), a.key.end() - 1);
    const std::vector<std::uint8_t> long_nonce(a.nonce.size() + 1, 0);
    // A key or nonce of the wrong size is reported as kBadKey, for opening and sealing alike,
    // rather than as an authentication failure.
    EXPECT_EQ(a.open(short_key, a.nonce, a.aad, sealed).error(), CryptoError::kBadKey);
    EXPECT_EQ(a.seal(short_key, a.nonce, a.aad, a.plaintext).error(), CryptoError::kBadKey);
    EXPECT_EQ(a.seal(a.key, long_nonce, a.aad, a.plaintext).error(), CryptoError::kBadKey);
  }
}

// The two AES-256-GCM paths are one format: what either seals, the other opens, at every length
// around the cipher's block and a page, with and without associated data.
TEST(Aead, BothAesGcmPathsSealAndOpenAlike) {
  // One random key and nonce serve every case; reusing a nonce is acceptable here only because
  // nothing sealed leaves the test.
  std::vector<std::uint8_t> key(32), nonce(12);
  random_bytes(key);
  random_bytes(nonce);
  // Lengths straddle the 16-byte AES block and a 4096-byte page, so partial final blocks and long
  // inputs go through both paths.
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 4095u, 4096u, 4097u}) {
    for (const std::size_t aad_length : {0u, 1u, 16u, 61u}) {
      SCOPED_TRACE(::testing::Message() << length << " bytes, " << aad_length << " of aad");
      std::vector<std::uint8_t> plaintext(length), aad(aad_length);
      random_bytes(plaintext);
      random_bytes(aad);
      const auto sealed = aes256gcm_seal(key, nonce, aad, plaintext);
      const auto portable = detail::aes256gcm_seal_portable(key, nonce, aad, plaintext);
      ASSERT_TRUE(sealed.has_value() && portable.has_value());
      // Both paths must produce byte-identical output, not merely output each can open.
      EXPECT_EQ(*sealed, *portable);
      // Each path opens what the other sealed, which catches a disagreement in tag placement or
      // associated-data handling.
      const auto opened = detail::aes256gcm_open_portable(key, nonce, aad, *sealed);
      const auto reopened = aes256gcm_open(key, nonce, aad, *portable);
      ASSERT_TRUE(opened.has_value() && reopened.has_value());
      EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), plaintext.begin(),
                             plaintext.end()));
      EXPECT_TRUE(std::equal(reopened->span().begin(), reopened->span().end(), plaintext.begin(),
                             plaintext.end()));
    }
  }
}

TEST(Aead, EmptyPlaintextSealsToTheTagAlone) {
  for (const auto& a : aeads()) {
    SCOPED_TRACE(a.name);
    const auto sealed = a.seal(a.key, a.nonce, a.aad, {});
    ASSERT_TRUE(sealed.has_value());
    // With no plaintext the sealed form is only the 16-byte tag, for both AES-GCM and
    // XChaCha20-Poly1305.
    EXPECT_EQ(sealed->size(), 16u);
    const auto opened = a.open(a.key, a.nonce, a.aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
  }
  // The published GCM test vector 13.
  const auto tag =
      aes256gcm_seal(std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(12, 0), {}, {});
  EXPECT_EQ(hex(*tag), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(RsaOaepSha256, EncryptsToAPublicKeyThatOpenSslDecrypts) {
  // Generates a fresh 2048-bit key, whose modulus is 256 bytes, so any ciphertext must be 256
  // bytes too.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  ASSERT_NE(key, nullptr);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  // BN_bn2bin writes big-endian bytes with no leading zeros, the form rsa_oaep_sha256_encrypt
  // takes for modulus and exponent.
  std::vector<std::uint8_t> modulus(BN_num_bytes(n)), exponent(BN_num_bytes(e));
  BN_bn2bin(n, modulus.data());
  BN_bn2bin(e, exponent.data());

  const std::vector<std::uint8_t> aes_key(32, 0x5a);
  const auto sealed = rsa_oaep_sha256_encrypt(modulus, exponent, aes_key);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 256u);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  // Sets OAEP with SHA-256 for both the hash and MGF1, and leaves the label empty, to match the
  // parameters the encrypt function uses.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  // 512 bytes is room enough for any plaintext under a 256-byte modulus; len then shrinks to the
  // true plaintext length.
  std::vector<std::uint8_t> plain(512);
  std::size_t len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &len, sealed->data(), sealed->size()), 1);
  plain.resize(len);
  EXPECT_EQ(plain, aes_key);

  // OAEP with SHA-256 carries at most 256 - 2 * 32 - 2 = 190 bytes under a 2048-bit key.
  EXPECT_TRUE(rsa_oaep_sha256_encrypt(modulus, exponent, std::vector<std::uint8_t>(190)));
  // One byte past the 190-byte OAEP limit is refused with kBadLength rather than handed to the
  // library.
  EXPECT_EQ(rsa_oaep_sha256_encrypt(modulus, exponent, std::vector<std::uint8_t>(191)).error(),
            CryptoError::kBadLength);
  // An empty modulus gives no usable key, so the call fails with kBadKey.
  EXPECT_EQ(rsa_oaep_sha256_encrypt({}, exponent, aes_key).error(), CryptoError::kBadKey);

  EVP_PKEY_CTX_free(ctx);
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  // Two empty inputs compare equal; inputs of different lengths are unequal, whatever bytes they
  // share.
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_FALSE(constant_time_equal(as_bytes(""), as_bytes("a")));
}

TEST(RandomBytes, FillsDifferentlyEachTime) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  // Two independent 32-byte draws coincide with probability 2^-256, so a match points to a
  // generator that repeats its output.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pelmoran::crypto

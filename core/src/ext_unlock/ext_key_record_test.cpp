/*
 * Tests the key record from both ends: what a freshly made record looks like, which variant texts
 * still read, which rule-breaking texts are refused, and that opening demands both the right phone
 * secret and a secret key matching "pk". record_sealing builds records by hand with the writer's
 * sealing steps, so that mismatched or wrongly sized secret keys can be sealed authentically.
 */
#include "ext_unlock/ext_key_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "ext_unlock/labels.hpp"
#include "fakes/fake_random.hpp"
#include "random/random.hpp"

namespace pelmoran::ext_unlock {
namespace {

// Every byte set to `fill`, so different fills give different phone secrets.
std::array<std::uint8_t, 32> phone_secret(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

// Copies the wiping string into a plain string for comparisons and concatenation.
std::string as_text(const secret::SecretString& s) { return std::string(s.view()); }

// A record whose "sk" seals `plaintext` under the phone secret, with `public_key` as associated
// data, the way the record writer seals it.
std::string record_sealing(std::span<const std::uint8_t> plaintext, const PublicKey& public_key,
                           const std::array<std::uint8_t, 32>& secret) {
  // The same derivation the record writer uses, so these records are authentic.
  const auto key = crypto::hkdf_sha256(secret, {}, crypto::as_bytes(kRecordSealLabel), 32);
  // A fixed 12-byte nonce of sevens. The sealed bytes are appended after it, as in the writer's
  // "sk".
  std::vector<std::uint8_t> sk(12, 7);
  const auto sealed = crypto::aes256gcm_seal(key->span(), sk, public_key, plaintext);
  sk.insert(sk.end(), sealed->begin(), sealed->end());
  return R"({"v":1,"pk":")" + codec::base64url_encode(public_key) + R"(","sk":")" +
         codec::base64url_encode(sk) + R"("})";
}

TEST(ExtKeyRecord, SealsCompactlyAndOpensOnlyUnderTheSameSecret) {
  SystemRandom random;
  const auto secret = phone_secret(1);
  auto made = make_sealed_key_pair(secret, random);
  ASSERT_TRUE(made);
  const std::string record = as_text(made->record);
  // 13 bytes of prefix, 43 characters of pk, 8 of separator, 80 of sk and 2 closing: 146.
  EXPECT_EQ(record.size(), 146u);
  EXPECT_TRUE(record.starts_with(R"({"v":1,"pk":")")) << record;
  // Offset 56 lies just past the 43 unpadded base64url characters of the 32-byte public key.
  EXPECT_EQ(record.substr(13 + 43, 8), R"(","sk":")");
  EXPECT_TRUE(record.ends_with(R"("})"));
  EXPECT_EQ(crypto::x25519_public_key(made->pair.secret_key.span()), made->pair.public_key);

  // "sk" is not read here, so the public key comes from the record alone.
  EXPECT_EQ(ext_record_public_key(record), made->pair.public_key);
  const auto opened = open_ext_key_record(record, secret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->public_key, made->pair.public_key);
  EXPECT_TRUE(std::ranges::equal(opened->secret_key.span(), made->pair.secret_key.span()));

  // Any other phone secret gives another sealing key, and authentication fails.
  EXPECT_FALSE(open_ext_key_record(record, phone_secret(2)));
}

TEST(ExtKeyRecord, EveryPairIsNew) {
  SystemRandom random;
  const auto a = make_sealed_key_pair(phone_secret(1), random);
  const auto b = make_sealed_key_pair(phone_secret(1), random);
  EXPECT_NE(a->pair.public_key, b->pair.public_key);
}

TEST(ExtKeyRecord, ReadsTheArrayFormAndOtherKeyOrders) {
  // A scripted source is enough here, since only the reading of variant texts is under test.
  testing::FakeRandom random;
  const auto secret = phone_secret(3);
  const auto made = make_sealed_key_pair(secret, random);
  const auto record = decode_ext_key_record(as_text(made->record));
  ASSERT_TRUE(record);
  const std::string pk = record->pk;
  const std::string sk = record->sk;
  // Each form carries the same pk and sk: the array form, reordered keys with surrounding
  // whitespace, an extra null member, and unconverted huge numbers. A name repeated inside a
  // nested object is allowed; the refusal of repeats covers only the record's own members.
  for (const std::string& form : {
           "[1,\"" + pk + "\",\"" + sk + "\"]",
           " {\"sk\":\"" + sk + "\",\"x\":[{\"x\":1,\"x\":2}],\"pk\":\"" + pk + "\",\"v\":1}\r\n",
           "{\"v\":1,\"pk\":\"" + pk + "\",\"sk\":\"" + sk + "\",\"other\":null}",
           // A skipped value only has to be JSON, whatever its numbers hold.
           "{\"x\":123456789012345678901234567890,\"v\":1,\"pk\":\"" + pk + "\",\"sk\":\"" + sk +
               "\",\"y\":[-1e999999]}",
       }) {
    SCOPED_TRACE(form);
    EXPECT_EQ(ext_record_public_key(form), made->pair.public_key);
    EXPECT_TRUE(open_ext_key_record(form, secret));
  }
}

TEST(ExtKeyRecord, RefusesWhatBreaksAReadingRule) {
  SystemRandom random;
  const auto made = make_sealed_key_pair(phone_secret(4), random);
  const auto record = decode_ext_key_record(as_text(made->record));
  const std::string pk = record->pk;
  const std::string sk = record->sk;
  // Valid base64url, but the wrong length for a key.
  const std::string pk31 = codec::base64url_encode(std::vector<std::uint8_t>(31, 9));
  const std::string pk33 = codec::base64url_encode(std::vector<std::uint8_t>(33, 9));
  // Shared ending that completes each object with the real "sk".
  const std::string tail = ",\"sk\":\"" + sk + "\"}";
  struct Case {
    std::string name;
    std::string text;
  };
  // Each case breaks exactly one rule, and both the public-key reading and opening must refuse it.
  const Case cases[] = {
      {"version 2", "{\"v\":2,\"pk\":\"" + pk + "\"" + tail},
      {"version 0", "{\"v\":0,\"pk\":\"" + pk + "\"" + tail},
      {"v repeated", "{\"v\":1,\"v\":1,\"pk\":\"" + pk + "\"" + tail},
      {"other key repeated", "{\"x\":1,\"v\":1,\"x\":1,\"pk\":\"" + pk + "\"" + tail},
      {"v as text", "{\"v\":\"1\",\"pk\":\"" + pk + "\"" + tail},
      {"v as fraction", "{\"v\":1.0,\"pk\":\"" + pk + "\"" + tail},
      {"v with exponent", "{\"v\":1e0,\"pk\":\"" + pk + "\"" + tail},
      {"v negative zero", "{\"v\":-0,\"pk\":\"" + pk + "\"" + tail},
      {"v beyond 32 bits", "{\"v\":4294967297,\"pk\":\"" + pk + "\"" + tail},
      {"pk of 31 bytes", "{\"v\":1,\"pk\":\"" + pk31 + "\"" + tail},
      {"pk of 33 bytes", "{\"v\":1,\"pk\":\"" + pk33 + "\"" + tail},
      {"pk padded", "{\"v\":1,\"pk\":\"" + pk + "=\"" + tail},
      {"pk in standard base64",
       "{\"v\":1,\"pk\":\"" + codec::base64_encode(made->pair.public_key) + "\"" + tail},
      {"pk as number", "{\"v\":1,\"pk\":1" + tail},
      {"sk missing", "{\"v\":1,\"pk\":\"" + pk + "\"}"},
      {"sk null", "{\"v\":1,\"pk\":\"" + pk + "\",\"sk\":null}"},
      {"array of two", "[1,\"" + pk + "\"]"},
      {"array of four", "[1,\"" + pk + "\",\"" + sk + "\",null]"},
      {"a string", "\"" + pk + "\""},
      {"text after the value", "{\"v\":1,\"pk\":\"" + pk + "\"" + tail + "x"},
      {"byte-order mark", "\xEF\xBB\xBF{\"v\":1,\"pk\":\"" + pk + "\"" + tail},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ext_record_public_key(c.text));
    EXPECT_FALSE(open_ext_key_record(c.text, phone_secret(4)));
  }
}

TEST(ExtKeyRecord, DecodesAnyVersionInThe32BitRange) {
  const auto record = decode_ext_key_record(R"({"v":4294967295,"pk":"a","sk":"\u0062"})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->v, 4294967295u);
  EXPECT_EQ(record->pk, "a");
  EXPECT_EQ(record->sk, "b");
  // The error kind is pinned here: a missing "sk" is kMissing, not kMalformed.
  EXPECT_EQ(decode_ext_key_record(R"({"v":1,"pk":"a"})").error(), RecordError::kMissing);
}

TEST(ExtKeyRecord, OpensOnlyASecretKeyThatMatchesItsPublicKey) {
  SystemRandom random;
  const auto secret = phone_secret(5);
  const auto a = make_sealed_key_pair(secret, random);
  const auto b = make_sealed_key_pair(secret, random);
  // B's valid secret key sealed correctly but filed under A's public key.
  EXPECT_FALSE(open_ext_key_record(
      record_sealing(b->pair.secret_key.span(), a->pair.public_key, secret), secret));
  // The same construction with A's own key opens: the fixture itself is sound.
  EXPECT_TRUE(open_ext_key_record(
      record_sealing(a->pair.secret_key.span(), a->pair.public_key, secret), secret));
  // A sealed secret key of 31 or 33 bytes.
  const std::vector<std::uint8_t> short_key(31, 1);
  // Authentic seals of a wrong-sized secret key must still fail the 32-byte check.
  const std::vector<std::uint8_t> long_key(33, 1);
  EXPECT_FALSE(open_ext_key_record(record_sealing(short_key, a->pair.public_key, secret), secret));
  EXPECT_FALSE(open_ext_key_record(record_sealing(long_key, a->pair.public_key, secret), secret));
  // An "sk" shorter than its nonce.
  const std::string pk = codec::base64url_encode(a->pair.public_key);
  // 11 bytes, one short of the 12-byte nonce.
  const std::string sk11 = codec::base64url_encode(std::vector<std::uint8_t>(11, 0));
  EXPECT_FALSE(
      open_ext_key_record(R"({"v":1,"pk":")" + pk + R"(","sk":")" + sk11 + R"("})", secret));
}

}  // namespace
}  // namespace pelmoran::ext_unlock

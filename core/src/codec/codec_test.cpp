/*
 * Tests the base64, base64url and hex codecs: the RFC 4648 vectors in both directions, the two
 * alphabets, the exact CodecError for each refused text, bytes above 0x7F, decoding into fixed
 * buffers and SecretBytes, and lower-case-only hex.
 */
#include "codec/codec.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "crypto/primitives.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::codec {
namespace {

using crypto::as_bytes;

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(as_bytes(plain)), text);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);

    std::string url = text;
    // The base64url text is the standard one with its trailing '=' removed. For the empty vector
    // find_last_not_of gives npos, npos + 1 wraps to 0, and erase(0) leaves the string empty.
    url.erase(url.find_last_not_of('=') + 1);
    EXPECT_EQ(base64url_encode(as_bytes(plain)), url);
    const auto url_back = base64url_decode(url);
    ASSERT_TRUE(url_back.has_value());
    EXPECT_EQ(std::string(url_back->begin(), url_back->end()), plain);
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  // These bytes split into the 6-bit values 62, 63, 62, 63, the two values where the alphabets
  // differ.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
}

struct Refusal {
  const char* text;
  CodecError error;
};

template <class Decode>
void expect_refused(Decode decode, const Refusal& r) {
  // ASSERT_FALSE returns only from this helper, so the caller's loop goes on to the next case.
  SCOPED_TRACE(r.text);
  const auto result = decode(r.text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), r.error) << to_string(result.error());
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  using E = CodecError;
  // Length is checked before any character. "Zh==" passes that check and fails on its bits: Z and
  // h give 011001 100001, which leaves the four bits 0001 after the one byte 01100110.
  const Refusal standard[] = {
      {"Zg", E::kBadLength},       {"Zg=", E::kBadLength},       {"Zm9vY", E::kBadLength},
      {"Zh==", E::kNonCanonical},  {"Zm9=", E::kNonCanonical},   {"Z===", E::kBadPadding},
      {"====", E::kBadPadding},    {"Zg==Zg==", E::kBadPadding}, {"Z=g=", E::kBadPadding},
      {"Zm9\n", E::kBadCharacter}, {"Zm 9", E::kBadCharacter},   {"-_-_", E::kBadCharacter},
  };
  for (const auto& r : standard) expect_refused(base64_decode<>, r);
  // "Zm9v\n" is refused on its length before the newline is read, because five characters leave a
  // remainder of one, which no unpadded text has.
  const Refusal url[] = {
      {"Zg==", E::kBadPadding}, {"Zg=", E::kBadPadding},   {"Z", E::kBadLength},
      {"Zh", E::kNonCanonical}, {"Zm9", E::kNonCanonical}, {"+/+/", E::kBadCharacter},
      {"Zm9vY", E::kBadLength}, {"Zm9v\n", E::kBadLength}, {"Zm\n", E::kBadCharacter},
  };
  for (const auto& r : url) expect_refused(base64url_decode<>, r);
}

// libsodium's decoder, which reads a char as signed, takes each of these bytes for a character of
// the alphabet; whichever foreign character comes first decides the error.
TEST(Base64, RefusesBytesAboveAsciiWhereverTheyStand) {
  using E = CodecError;
  // For "Z=\xfb=" the final '=' is stripped as padding. The decoder is then given only "Z=", the
  // text before the high byte, and stops at '=', so the padding error is reported ahead of the
  // foreign byte.
  const Refusal standard[] = {
      {"Zm9\x80", E::kBadCharacter},        {"\xffm9v", E::kBadCharacter},
      {"Zg\xc3\xa9Zm9v", E::kBadCharacter}, {"Z=\xfb=", E::kBadPadding},
      {"Zm\xfb=", E::kBadCharacter},        {"Z\x80 v", E::kBadCharacter},
  };
  for (const auto& r : standard) expect_refused(base64_decode<>, r);
  const Refusal url[] = {
      {"Zm9\x80", E::kBadCharacter},
      {"\xfe", E::kBadLength},
      {"-_\xbf", E::kBadCharacter},
      {"Z=\x80", E::kBadPadding},
  };
  for (const auto& r : url) expect_refused(base64url_decode<>, r);
}

TEST(Base64, DecodesIntoSecretBytesAndNeverPastTheBuffer) {
  // Seven unpadded characters are one full group of three bytes plus a final group of three
  // characters, which carries two more: five bytes in all.
  const auto secret = base64url_decode<secret::SecretBytes>("AAECAwQ");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 5u);
  EXPECT_EQ((*secret)[4], 4);

  // A fixed-size key field takes exactly its own length: no more, and no fewer bytes either.
  for (const std::size_t size : {2u, 4u, 32u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> buffer(size);
    EXPECT_EQ(base64_decode_into("Zm9v", buffer).error(), CodecError::kBadLength);
    EXPECT_EQ(base64url_decode_into("Zm9v", buffer).error(), CodecError::kBadLength);
  }
  std::vector<std::uint8_t> exact(3);
  EXPECT_TRUE(base64_decode_into("Zm9v", exact).has_value());
  EXPECT_TRUE(base64url_decode_into("Zm9v", exact).has_value());
}

TEST(Hex, LowerCaseBothWays) {
  const std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x9c};
  EXPECT_EQ(hex_encode(bytes), "0aff009c");
  const auto back = hex_decode("0aff009c");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  // Upper-case digits, which libsodium itself accepts, are refused as characters, and an odd digit
  // count is refused as a length.
  EXPECT_EQ(hex_decode("0A").error(), CodecError::kBadCharacter);
  EXPECT_EQ(hex_decode("abc").error(), CodecError::kBadLength);
  EXPECT_EQ(hex_decode("zz").error(), CodecError::kBadCharacter);
  EXPECT_TRUE(hex_decode("").has_value());
}

}  // namespace
}  // namespace pelmoran::codec

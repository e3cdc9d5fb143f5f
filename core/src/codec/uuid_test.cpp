/*
 * Tests that new_uuid_v4 draws exactly 16 bytes and forces only the version and variant bits, that
 * every accepted form parses to the same bytes, and that near misses are refused.
 */
#include "codec/uuid.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_random.hpp"

namespace pelmoran::codec {
namespace {

TEST(Uuid, Version4FromTheRandomSource) {
  // All-ones and all-zeros input show which bits are forced: only the version digit and the
  // variant digit differ from the input.
  testing::FakeRandom random(std::vector<std::uint8_t>(16, 0xff));
  const Uuid uuid = new_uuid_v4(random);
  EXPECT_EQ(random.drawn(), 16u);
  EXPECT_EQ(to_string(uuid), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  testing::FakeRandom zeros(std::vector<std::uint8_t>(16, 0x00));
  EXPECT_EQ(to_string(new_uuid_v4(zeros)), "00000000-0000-4000-8000-000000000000");

  SystemRandom system;
  // Two draws from the system source should differ, since 122 of the 128 bits stay random.
  EXPECT_NE(new_uuid_v4(system), new_uuid_v4(system));
}

TEST(Uuid, ParsesEveryAcceptedFormToTheSameBytes) {
  const char* forms[] = {
      "0123abcd-4567-89ef-0123-456789abcdef",
      "0123ABCD-4567-89EF-0123-456789ABCDEF",
      "0123abcd456789ef0123456789abcdef",
      "{0123abcd-4567-89ef-0123-456789abcdef}",
      "urn:uuid:0123abcd-4567-89EF-0123-456789abcdef",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const auto uuid = parse_uuid(form);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(to_string(*uuid), "0123abcd-4567-89ef-0123-456789abcdef");
    // Bytes run in text order: the first two digits become byte 0 and the last two become byte 15.
    EXPECT_EQ(uuid->bytes[0], 0x01);
    EXPECT_EQ(uuid->bytes[15], 0xef);
  }
}

TEST(Uuid, RefusesEverythingElse) {
  // Each text is one step away from an accepted form: wrong length, a moved or wrong separator, a
  // non-digit, the wrong wrapper, or a prefix in the wrong case.
  const char* refused[] = {
      "",
      "0123abcd-4567-89ef-0123-456789abcde",    // a digit missing
      "0123abcd-4567-89ef-0123-456789abcdef0",  // one too many
      "0123abcd4-567-89ef-0123-456789abcdef",   // hyphen moved
      "0123abcd-4567-89ef-0123x456789abcdef",   // not a hyphen
      "0123abcd-4567-89ef-0123-456789abcdeg",   // not a digit
      "0123abcd456789ef0123456789abcdeg",
      "(0123abcd-4567-89ef-0123-456789abcdef)",
      "{0123abcd-4567-89ef-0123-456789abcdef",
      "urn:UUID:0123abcd-4567-89ef-0123-456789abcdef",
      "uri:uuid:0123abcd-4567-89ef-0123-456789abcdef",
      "{0123abcd456789ef0123456789abcdef}",
      " 0123abcd-4567-89ef-0123-456789abcde",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_uuid(text).has_value());
  }
}

}  // namespace
}  // namespace pelmoran::codec

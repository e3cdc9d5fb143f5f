/*
 * Checks the lossy decoder against byte strings with known replacement counts, checks that the
 * strict validator agrees with it on every case, and checks what utf8_sequence_length returns at
 * the start of a string.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace pelmoran::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  // The three bytes append_utf8 writes for U+FFFD.
  constexpr std::string_view r = "\xEF\xBF\xBD";
  // Traced examples: C0 is never a lead byte and 80 is a lone continuation, so C0 80 gives two
  // replacements. In F4 90 80 80, 90 exceeds F4's limit of 8F, so all four bytes are replaced one
  // by one. E2 82 followed by E2 is one two-byte ill-formed part, and a full E2 82 AC follows it.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"plain <ascii>", "plain <ascii>"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xF0\x9F\x98"
       "A",
       std::string(r) + "A"},
      {"\xC0\x80", std::string(r) + std::string(r)},
      {"\xED\xA0\x80", std::string(r) + std::string(r) + std::string(r)},
      {"\xE0\x80\x80", std::string(r) + std::string(r) + std::string(r)},
      {"\xF4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
      {"\xF5\xFF\xFE", std::string(r) + std::string(r) + std::string(r)},
      {"\x80"
       "a\xBF",
       std::string(r) + "a" + std::string(r)},
      {"\xC3<", std::string(r) + "<"},
      {"\xE2\x82", std::string(r)},
      {"\xE2\x82\xE2\x82\xAC", std::string(r) + "\xE2\x82\xAC"},
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(utf8_lossy(bytes), text);
    // The strict check and the lossy decoder read with one rule: valid exactly when nothing
    // was replaced.
    EXPECT_EQ(is_valid_utf8(bytes), utf8_lossy(bytes) == bytes);
  }
}

TEST(Utf8, ValidatesWholeSequencesOnly) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
  // Only the first sequence counts, so "a\xFF" gives 1. A truncated or out-of-range start gives 0,
  // and so does the empty string.
  const std::pair<std::string_view, std::size_t> starts[] = {
      {"", 0},
      {"a\xFF", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xE2\x82", 0},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xF4\x90\x80\x80", 0},
      {"\xED\xA0\x80", 0},
  };
  for (const auto& [rest, length] : starts) {
    EXPECT_EQ(utf8_sequence_length(rest), length) << ::testing::PrintToString(rest);
  }
}

}  // namespace
}  // namespace pelmoran::text

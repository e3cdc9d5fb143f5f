#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace pelmoran::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  constexpr std::string_view r = "\xEF\xBF\xBD";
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
  }
}

}  // namespace
}  // namespace pelmoran::text

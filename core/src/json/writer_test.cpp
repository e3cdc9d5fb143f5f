/*
 * Tests write_compact and write_pretty. It covers byte-ordered member names for Json, the small
 * set of escapes, and two-space pretty printing in insertion order for OrderedJson. It also checks
 * U+FFFD for malformed bytes, and that text the reader accepts is written back byte for byte.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace pelmoran::json {
namespace {

TEST(JsonWriter, CompactSortsMembersByBytes) {
  Json value = Json::object();
  value["\xC3\xA9"] = 1;  // 0xC3: after every ASCII name
  value["a"] = Json::array({2, Json::object({{"z", nullptr}, {"y", true}})});
  value["_"] = -3;
  value["B"] = "b";
  // Names sort by their bytes: B (0x42) before _ (0x5F) before a (0x61), and the nested object's y
  // before z.
  EXPECT_EQ(write_compact(value),
            "{\"B\":\"b\",\"_\":-3,\"a\":[2,{\"y\":true,\"z\":null}],\"\xC3\xA9\":1}");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  const Json value = std::string("\b\t\n\f\r\x01\x1f\"\\/\x7f\xC3\xA9\xE2\x80\xA8", 16);
  // Only the quote, the backslash and the bytes below 0x20 are escaped; the slash, 0x7F and the
  // multibyte sequences pass through as their raw bytes.
  EXPECT_EQ(write_compact(value),
            "\"\\b\\t\\n\\f\\r\\u0001\\u001f\\\"\\\\/\x7f\xC3\xA9\xE2\x80\xA8\"");
}

TEST(JsonWriter, PrettyUsesTwoSpaces) {
  OrderedJson value = OrderedJson::object();
  value["vault_address"] = "https://vault.example";
  value["list"] = OrderedJson::array({1, 2});
  value["empty"] = OrderedJson::object();
  value["none"] = OrderedJson::array();
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"vault_address\": \"https://vault.example\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
}

TEST(JsonWriter, MalformedUtf8FromCodeIsReplacedNotThrown) {
  const Json value = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(write_compact(value),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonWriter, WhatTheReaderReadsWritesBackTheSame) {
  const char* texts[] = {
      R"({"a":[1,-1,0,18446744073709551615,-9223372036854775808],"b":{"c":"\u0000"}})",
      R"([true,false,null,"",{}])",
      R"("\u001f")",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto value = read(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write_compact(*value), text);
  }
}

}  // namespace
}  // namespace pelmoran::json

/*
 * Each test feeds `read` or `read_ordered` a text and checks either the ReadError it returns or
 * the document it builds. The first test runs a table of texts, each paired with its expected
 * error or none. The later tests cover how nesting is counted across mixed containers, the
 * signedness of integers, the resolving of escapes, and member order in ordered versus sorted
 * documents.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "json/writer.hpp"

namespace pelmoran::json {
namespace {

// One input text and the outcome `read` must give; an empty `error` means the text must read.
struct Case {
  std::string text;
  std::optional<ReadError> error;  // none: the text reads
};

// Builds `levels` openers followed by as many closers, so nested(3, '[', ']') is "[[[]]]", with
// each opener adding one level of nesting.
std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(StrictReader, AcceptsAndRefusesAsRfc8259Says) {
  using E = ReadError;
  // "1e400" expects kSyntax while 400 nines expect kIntegerOutOfRange: both reach parse_error as a
  // number overflow, but only the all-digit token passes its digits check. "18446744073709551616"
  // arrives as a float whose text has no '.', 'e' or 'E', so number_float refuses it.
  const Case cases[] = {
      {"{\"op\":\"hello\"}", {}},
      {" \t\r\n{ \"op\" :\t\"hello\" }\n", {}},
      {"42", {}},
      {"true", {}},
      {"null", {}},
      {"\"text\"", {}},
      {"[]", {}},
      {"\"\xEF\xBB\xBF inside a string is text\"", {}},
      {"\"\\ud83d\\ude00\"", {}},
      {"\"a\\tb\\/\\u0000\"", {}},
      // byte-order mark, whatever follows
      {"\xEF\xBB\xBF{}", E::kByteOrderMark},
      {"\xEF\xBB\xBF", E::kByteOrderMark},
      // grammar
      {"", E::kSyntax},
      {"   ", E::kSyntax},
      {"{\"a\":", E::kSyntax},
      {"{\"op\":\"hello\"}x", E::kSyntax},
      {"{} {}", E::kSyntax},
      {"[1,]", E::kSyntax},
      {"{'a':1}", E::kSyntax},
      {"/* c */ {}", E::kSyntax},
      {"{} // c", E::kSyntax},
      {"01", E::kSyntax},
      {"+1", E::kSyntax},
      {".5", E::kSyntax},
      {"NaN", E::kSyntax},
      {"1e400", E::kSyntax},
      {std::string("{}\0", 3), E::kSyntax},
      {std::string("{}\0{\"a\"", 7), E::kSyntax},
      {std::string("\"a\0\"", 4), E::kSyntax},
      // strings
      {"\"a\tb\"", E::kSyntax},
      {"\"a\x01\"", E::kSyntax},
      {"\"\\x41\"", E::kSyntax},
      {"\"\\ud800\"", E::kSyntax},
      {"\"\\udc00\\ud800\"", E::kSyntax},
      {"\"\xC3\x28\"", E::kSyntax},
      {"\"\xC0\xAF\"", E::kSyntax},
      {"\"\xED\xA0\x80\"", E::kSyntax},
      {"\"\xF4\x90\x80\x80\"", E::kSyntax},
      {"\"\xFF\"", E::kSyntax},
      // members
      {"{\"a\":1,\"a\":1}", E::kDuplicateMember},
      {"{\"a\":null,\"b\":2,\"a\":5}", E::kDuplicateMember},
      {"{\"a\":1,\"\\u0061\":2}", E::kDuplicateMember},
      {"{\"x\":{\"a\":1,\"a\":2}}", E::kDuplicateMember},
      {"{\"a\":{\"a\":1},\"b\":{\"a\":1}}", {}},
      {"[{\"a\":1},{\"a\":1}]", {}},
      {"{\"A\":1,\"a\":2}", {}},
      // integers beyond 64 bits
      {"18446744073709551616", E::kIntegerOutOfRange},
      {"-9223372036854775809", E::kIntegerOutOfRange},
      {"[1,99999999999999999999999]", E::kIntegerOutOfRange},
      {std::string(400, '9'), E::kIntegerOutOfRange},
      {"-" + std::string(400, '9'), E::kIntegerOutOfRange},
      // nesting: 127 levels read, the 128th fails
      {nested(127, '[', ']'), {}},
      {nested(128, '[', ']'), E::kTooDeep},
      {nested(100000, '[', ']'), E::kTooDeep},
  };
  for (const auto& c : cases) {
    // The nesting cases run to 200000 bytes, so long texts are cut to their first 20 characters in
    // the trace.
    SCOPED_TRACE(c.text.size() < 80 ? c.text : c.text.substr(0, 20) + "...");
    const auto result = read(c.text);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << to_string(result.error());
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so result.error() is
      // read only when there is an error to read.
      EXPECT_TRUE(result.has_value()) << to_string(result.error());
    }
  }
}

TEST(StrictReader, NestingCountsObjectsAndArraysAlike) {
  std::string text;
  // Each pass opens an object and an array, two levels, so 63 passes make 126 levels and the "{}"
  // below is level 127.
  for (int i = 0; i < 63; ++i) text += "{\"a\":[";
  text += "{}";  // level 127
  for (int i = 0; i < 63; ++i) text += "]}";
  EXPECT_TRUE(read(text).has_value());

  std::string deeper;
  for (int i = 0; i < 63; ++i) deeper += "{\"a\":[";
  // The object here is level 127 and its empty array is level 128. When the builder opens it, its
  // stack already holds 127 entries, and 127 + 1 >= kMaxDepth fails.
  deeper += "{\"b\":[]}";  // level 128
  for (int i = 0; i < 63; ++i) deeper += "]}";
  ASSERT_FALSE(read(deeper).has_value());
  EXPECT_EQ(read(deeper).error(), ReadError::kTooDeep);
}

// The expected columns follow the builder keeping the lexer's integer types: "-0" has a signed 0
// but no unsigned value, while "1.0" and "1e3" are floats with neither.
TEST(StrictReader, IntegersKeepTheirSignednessAndNeverBecomeFloats) {
  struct Number {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const Number numbers[] = {
      {"0", 0u, 0},
      {"-0", std::nullopt, 0},
      {"-1", std::nullopt, -1},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", 9223372036854775808u, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"60\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    const auto value = read(n.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(as_u64(*value), n.u64);
    EXPECT_EQ(as_i64(*value), n.i64);
  }
}

TEST(StrictReader, ResolvesEscapesAndSurrogatePairs) {
  const auto value = read(R"(["\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"])");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t");
}

// read_ordered keeps members in insertion order, so writing it back reproduces the text exactly;
// `read` sorts the members of every object, nested ones included.
TEST(StrictReader, OrderedDocumentsKeepMemberOrderAndSortedOnesSort) {
  constexpr std::string_view text = R"({"b":1,"a":{"d":2,"c":3}})";
  EXPECT_EQ(write_compact(*read_ordered(text)), text);
  EXPECT_EQ(write_compact(*read(text)), R"({"a":{"c":3,"d":2},"b":1})");
}

}  // namespace
}  // namespace pelmoran::json

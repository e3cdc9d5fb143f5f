/*
 * Runs JsonScanner over whole texts and records each event in a space-separated trace that is
 * compared with an expected string, or "FAIL" when reading stops. The tables cover accepted values
 * and escapes, refused texts, the nesting limit, and where the cursor stops after a value.
 */
#include "json/scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmoran::json {
namespace {

// Writes the events down as a trace: strings and keys as they were decoded.
class Trace final : public JsonEvents {
 public:
  // Every callback returns true, so only the scanner's own checks can stop a read.
  bool null_value() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  // Unsigned numbers are marked "u" and other numbers "n:" followed by their text as written, so
  // the trace shows which callback each number reached.
  bool unsigned_number(std::uint64_t value) override { return add("u" + std::to_string(value)); }
  bool other_number(std::string_view written) override { return add("n:" + std::string(written)); }
  bool string(secret::SecretString&& value) override {
    return add("s:" + std::string(value.view()));
  }
  bool start_object() override { return add("{"); }
  bool key(secret::SecretString&& name) override { return add("k:" + std::string(name.view())); }
  bool end_object() override { return add("}"); }
  bool start_array() override { return add("["); }
  bool end_array() override { return add("]"); }

  std::string text;

 private:
  // Events are joined by single spaces, with none before the first.
  bool add(const std::string& event) {
    if (!text.empty()) text += ' ';
    text += event;
    return true;
  }
};

// The trace of the whole text read as one value with only whitespace after it, or "FAIL".
std::string trace(std::string_view text) {
  JsonScanner scanner(text);
  Trace events;
  // A text passes only if one value reads and nothing but whitespace follows it, so "{} {}" fails
  // at the second check.
  if (!scanner.read_value(events) || !scanner.only_whitespace_left()) return "FAIL";
  return events.text;
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonScanner, ReadsValuesAndResolvesEscapes) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {" \t\r\n{ \"a\" : [1, -0, 1.0, 1e3, true, false, null] } \n",
       "{ k:a [ u1 n:-0 n:1.0 n:1e3 true false null ] }"},
      {R"("\u006fp")", "s:op"},
      {R"("\"\\\/\b\f\n\r\t")", "s:\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "s:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "s:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string_view("s:\0", 3)},
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "n:18446744073709551616"},
      {"0", "u0"},
      {"-1.5E+2", "n:-1.5E+2"},
      {"{}", "{ }"},
      {"[]", "[ ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.text), c.expected) << c.text;
}

TEST(JsonScanner, RefusesWhatStrictJsonRefuses) {
  const std::string_view cases[] = {
      "",
      " ",
      "\xEF\xBB\xBF{}",             // byte-order mark
      std::string_view("{}\0", 3),  // NUL after the value
      "\"a\tb\"",                   // raw tab in a string
      "\"a\x01\"",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud83d\"",  // lone high surrogate
      "\"\\ude00\"",  // lone low surrogate
      "\"\\ud83d\\u0041\"",
      "\"\xC0\xAF\"",          // overlong
      "\"\xED\xA0\x80\"",      // surrogate in UTF-8
      "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
      "\"\xC3\"",
      "\"\x80\"",
      "01",
      "-",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "True",
      "nul",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "{\"a\" 1}",
      "{1:1}",
      "[1 2]",
      "{} {}",
      "/* c */ {}",
  };
  for (const auto text : cases) EXPECT_EQ(trace(text), "FAIL") << text;
}

TEST(JsonScanner, NestsUpTo127Levels) {
  EXPECT_NE(trace(nested(127)), "FAIL");
  EXPECT_EQ(trace(nested(128)), "FAIL");
  // The object takes the first level, so nested(126) inside it reaches level 127 and nested(127)
  // reaches the refused level 128.
  EXPECT_NE(trace("{\"a\":" + nested(126) + "}"), "FAIL");
  EXPECT_EQ(trace("{\"a\":" + nested(127) + "}"), "FAIL");
}

TEST(JsonScanner, StopsJustBehindTheValue) {
  JsonScanner scanner("{\"op\":\"hello\"} \r\n\tx");
  Trace events;
  // read_value stops right after the '}', and only_whitespace_left then skips the blanks and finds
  // the 'x'.
  ASSERT_TRUE(scanner.read_value(events));
  EXPECT_FALSE(scanner.only_whitespace_left());
}

}  // namespace
}  // namespace pelmoran::json

/*
 * Checks decode_quick_request the way the handler reads a body. Each body is decoded, must leave
 * nothing but whitespace behind, and is then turned by a visitor into one line: the op followed by
 * every field in declaration order. A single string comparison therefore shows both which op was
 * chosen and what each field received. Accepted bodies cover every op, absent versus null optional
 * fields, members in any order, escapes resolved before names and values compare, and the full
 * unsigned 64-bit range. Every refused body collapses to "FAIL", and the account-id matcher is
 * tested on its own for exact matching and for how it quotes a bad name.
 */
#include "quick/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmoran::quick {
namespace {

// Copies the buffer's bytes into an ordinary string so the result can be joined into the
// comparison line.
std::string show(const secret::SecretString& text) { return std::string(text.view()); }
// An absent text prints as "-" while an empty one prints as nothing, so the two stay apart; the
// take case with empty ids yields "take", a space, nothing, a space, nothing, then " - -".
std::string show(const std::optional<secret::SecretString>& text) {
  return text ? show(*text) : "-";
}
// A present zero prints as "0", not "-", so "limitSecs":0 is told apart from an absent or null
// limit.
std::string show(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "-";
}
// Three outcomes: "true", "false", or "-", which the accepting cases show is what a JSON null also
// decodes to.
std::string show(const std::optional<bool>& value) {
  return value ? (*value ? "true" : "false") : "-";
}

// One line per request: the op and its fields in declaration order, "-" for an absent one.
struct Describe {
  std::string operator()(const HelloRequest&) const { return "hello"; }
  std::string operator()(const AboutRequest&) const { return "about"; }
  std::string operator()(const PeekRequest&) const { return "peek"; }
  // Every optional field is printed even when absent, so a value that lands in the wrong field
  // shifts the line and the comparison fails.
  std::string operator()(const KeepRequest& r) const {
    return "keep " + show(r.account_id) + " " + show(r.secret) + " " + show(r.verifier) + " " +
           show(r.limit_secs) + " " + show(r.full_unlock_at) + " " + show(r.tenant_id) + " " +
           show(r.refresh_token) + " " + show(r.restart);
  }
  std::string operator()(const TokenRequest& r) const {
    return "token " + show(r.account_id) + " " + show(r.refresh_token);
  }
  std::string operator()(const TakeRequest& r) const {
    return "take " + show(r.account_id) + " " + show(r.verifier) + " " + show(r.limit_secs) + " " +
           show(r.want_token);
  }
  std::string operator()(const HelloKeepRequest& r) const {
    return "helloKeep " + show(r.account_id) + " " + show(r.hello_secret) + " " +
           show(r.refresh_token);
  }
  std::string operator()(const HelloTakeRequest& r) const {
    return "helloTake " + show(r.account_id) + " " + show(r.limit_secs);
  }
  std::string operator()(const HelloForgetRequest& r) const {
    return "helloForget " + show(r.account_id);
  }
  std::string operator()(const ForgetRequest& r) const {
    return "forget " + show(r.account_id) + " " + show(r.restart_only);
  }
};

// As the handler reads a body: one request, then nothing but whitespace.
std::string decode(std::string_view body) {
  // The scanner starts at the body's first byte; leading whitespace is left for the decoder to
  // skip, as the second hello case shows.
  json::JsonScanner scanner(body);
  const auto request = decode_quick_request(scanner);
  // A decode failure and trailing content both give "FAIL". The decoder reads only one value, so a
  // second object, as in {"op":"hello"}{}, is caught by this check rather than by the decoder.
  if (!request || !scanner.only_whitespace_left()) return "FAIL";
  return std::visit(Describe{}, *request);
}

// Each body must decode to exactly the described line. The third keep case lists its members in
// reverse order, so member order does not matter. The largest case shows 18446744073709551615 is
// accepted, while the refusal test shows that one more is not.
TEST(DecodeQuickRequest, DecodesEachOpWithItsFields) {
  const struct {
    std::string_view body;
    std::string_view expected;
  } cases[] = {
      {R"({"op":"hello"})", "hello"},
      {" \t\r\n{ \"op\" :\t\"hello\" \n}\r\n", "hello"},
      {R"({"op":"about"})", "about"},
      {R"({"op":"peek"})", "peek"},
      {R"({"op":"keep","accountId":"a","secret":"s","verifier":"v"})", "keep a s v - - - - -"},
      {R"({"op":"keep","accountId":"a","secret":"s","verifier":"v","limitSecs":null,)"
       R"("tenantId":null,"restart":null})",
       "keep a s v - - - - -"},
      {R"({"restart":true,"refreshToken":"r","tenantId":"t","fullUnlockAt":7,"limitSecs":60,)"
       R"("verifier":"v","secret":"s","accountId":"a","op":"keep"})",
       "keep a s v 60 7 t r true"},
      {R"({"op":"token","accountId":"a","refreshToken":"r"})", "token a r"},
      {R"({"op":"take","accountId":"","verifier":""})", "take   - -"},
      {R"({"op":"take","accountId":"a","verifier":"v","limitSecs":0,"wantToken":false})",
       "take a v 0 false"},
      {R"({"op":"take","accountId":"a","verifier":"v","limitSecs":18446744073709551615})",
       "take a v 18446744073709551615 -"},
      {R"({"op":"helloKeep","accountId":"a","helloSecret":"h","refreshToken":"r"})",
       "helloKeep a h r"},
      {R"({"op":"helloTake","accountId":"a","limitSecs":5})", "helloTake a 5"},
      {R"({"accountId":"a","op":"helloForget"})", "helloForget a"},
      {R"({"op":"forget"})", "forget - -"},
      {R"({"op":"forget","accountId":null,"restartOnly":true})", "forget - true"},
      // Names and values compare after their escapes are resolved.
      {R"({"\u006fp":"hello"})", "hello"},
      {R"({"op":"hello\u004beep","accountId":"a","helloSecret":"h","refreshToken":"r"})",
       "helloKeep a h r"},
      {R"({"op":"take","\u0061ccountId":"a\tb","verifier":"\ud83d\ude00"})",
       "take a\tb \xF0\x9F\x98\x80 - -"},
      {"{\"op\":\"hello\"}\n", "hello"},
      {"{\"op\":\"take\",\"accountId\":\"\xC3\xA9\",\"verifier\":\"v\"}", "take \xC3\xA9 v - -"},
  };
  // The body is streamed with a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(decode(c.body), c.expected) << c.body;
}

// Every body here must come out as "FAIL". Op names match exactly, with no case or space folding.
// A member spelled with an escape still counts as a repeat, and a member given as null cannot be
// given again. Numbers must be plain non-negative integers. Nested containers, a byte-order mark,
// a raw tab inside a string, a trailing NUL, an invalid UTF-8 byte and a lone surrogate are all
// refused.
TEST(DecodeQuickRequest, RefusesWhatBreaksTheFormat) {
  const std::string_view cases[] = {
      // Not an object, or no op.
      R"("keep")",
      "42",
      "true",
      "null",
      "{}",
      "[]",
      R"(["hello"])",
      R"({"accountId":"a"})",
      // Unknown or mistyped op.
      R"({"op":"Keep","accountId":"a","secret":"s","verifier":"v"})",
      R"({"op":"keep ","accountId":"a","secret":"s","verifier":"v"})",
      R"({"op":3})",
      R"({"op":null})",
      R"({"op":"proxStatus"})",
      R"({"op":{}})",
      R"({"op":["hello"]})",
      // Members the op does not define.
      R"({"op":"hello","v":1})",
      R"({"op":"peek","accountId":"a"})",
      R"({"op":"helloForget","accountId":"a","x":1})",
      R"({"op":"helloForget","accountid":"a"})",
      // Repeated members, also after null.
      R"({"op":"hello","op":"hello"})",
      R"({"op":"hello","\u006fp":"hello"})",
      R"({"op":"take","accountId":"a","accountId":"a","verifier":"v"})",
      R"({"op":"take","accountId":"a","verifier":"v","limitSecs":null,"limitSecs":5})",
      R"({"op":"forget","accountId":null,"accountId":"a"})",
      R"({"op":"take","accountId":"a","\u0061ccountId":"b","verifier":"v"})",
      // Required fields missing or null.
      R"({"op":"token","accountId":"a"})",
      R"({"op":"token","accountId":"a","refreshToken":null})",
      R"({"op":"keep","accountId":"a","secret":"s"})",
      R"({"op":"helloTake"})",
      // Number forms that are no unsigned 64-bit integer.
      R"({"op":"helloTake","accountId":"a","limitSecs":-1})",
      R"({"op":"helloTake","accountId":"a","limitSecs":-0})",
      R"({"op":"helloTake","accountId":"a","limitSecs":1.0})",
      R"({"op":"helloTake","accountId":"a","limitSecs":1e3})",
      R"({"op":"helloTake","accountId":"a","limitSecs":18446744073709551616})",
      R"({"op":"helloTake","accountId":"a","limitSecs":"60"})",
      R"({"op":"helloTake","accountId":"a","limitSecs":true})",
      // Booleans only as true, false or null.
      R"({"op":"forget","restartOnly":"true"})",
      R"({"op":"forget","restartOnly":1})",
      R"({"op":"forget","restartOnly":0})",
      // Texts only as strings.
      R"({"op":"helloForget","accountId":7})",
      R"({"op":"helloForget","accountId":["a"]})",
      R"({"op":"helloForget","accountId":{"a":1}})",
      R"({"op":"forget","accountId":false})",
      // An array or object anywhere.
      R"({"op":"hello","x":[]})",
      R"({"x":{},"op":"hello"})",
      // Not JSON, or something after the value.
      "{\"op\":\"take\",\"accountId\":\"a\tb\",\"verifier\":\"v\"}",
      "\xEF\xBB\xBF{\"op\":\"hello\"}",
      R"({"op":"hello"})"
      "x",
      R"({"op":"hello"}{})",
      std::string_view("{\"op\":\"hello\"}\0", 15),
      R"({"op":"hello",})",
      R"({"op":"hello")",
      R"({"op":"hel)",
      "{\"op\":\"hello\",\"x\":\"\xFF\"}",
      "{\"op\":\"hello\",\"x\":\"\\ud800\"}",
  };
  // Refusals go through the same helper as the accepting test, so trailing input also counts as a
  // failure.
  for (const auto body : cases) EXPECT_EQ(decode(body), "FAIL") << body;
}

TEST(DecodeQuickRequest, FailsOnDeepNestingAtAndBelowTheLimit) {
  // Whether the nesting is shallow or deep, including 126 and 127 levels, the body must fail, so
  // the refusal does not depend on reaching the scanner's depth limit.
  for (const std::size_t levels : {1, 126, 127, 200}) {
    // For levels = 2 this builds {"op":"hello","x":[[]]}.
    const std::string body =
        "{\"op\":\"hello\",\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    EXPECT_EQ(decode(body), "FAIL") << levels;
  }
}

// Only the exact bytes "accountId" match. A different case, a trailing space, an empty name,
// another field's name or an extra character are all refused, and each refusal's description
// quotes the expected name.
TEST(MatchAccountIdField, TakesOnlyTheExactName) {
  EXPECT_EQ(match_account_id_field("accountId"), AccountIdField::kAccountId);
  for (const std::string_view name : {"accountid", "accountId ", "", "op", "accountIdx"}) {
    const auto matched = match_account_id_field(name);
    ASSERT_FALSE(matched) << name;
    EXPECT_NE(matched.error().description.find("\"accountId\""), std::string::npos);
  }
  // A name with an invalid UTF-8 byte still yields a readable description: the 0xFF is shown as
  // U+FFFD (bytes EF BF BD) inside the quoted name rather than as the raw byte.
  const auto bad = match_account_id_field("a\xFF");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().description.find("\"a\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace
}  // namespace pelmoran::quick

/*
 * Checks that encode_record writes a QuickRecord as compact JSON, with nine keys in a fixed order
 * and an optional hello member last. It also checks that decode_record and decode_hello_part
 * accept the object form or the positional array form, in any key order and with whitespace. They
 * must refuse bad text, repeated fields, wrong types and out-of-range integers with the matching
 * RecordError. kNineKeys and kHelloObject are the exact encodings of sample() and sample_hello().
 * with_member and replaced build every variant from them by splicing, so editing a fixture changes
 * every case built on it.
 */
#include "quick_store/record_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"

namespace pelmoran::quick_store {
namespace {

// Compared byte for byte with encoder output, so its key order and lack of spaces are the
// canonical form.
constexpr std::string_view kNineKeys =
    R"({"v":2,"account_id":"acct","tenant_id":"ten","at":1700000000,"limit_secs":600,)"
    R"("tries":1,"public":"UEs=","secret_w":"U1c=","token_w":"VFc="})";
// The six hello keys in the order the encoder writes them.
constexpr std::string_view kHelloObject =
    R"({"name":"Pelmoran-Hello-00","challenge":"Qw==","private_w":"UFc=","public":"SFA=",)"
    R"("secret_w":"SFM=","token_w":"SFQ="})";

// Values in the same order as kHelloObject's values, so both describe one part.
HelloPart sample_hello() { return {"Pelmoran-Hello-00", "Qw==", "UFc=", "SFA=", "SFM=", "SFQ="}; }

QuickRecord sample() {
  // Fields in kNineKeys order; std::nullopt means the hello member is left out.
  return {2, "acct", "ten", 1700000000, 600, 1, "UEs=", "U1c=", "VFc=", std::nullopt};
}

QuickRecord with_hello() {
  auto r = sample();
  r.hello = sample_hello();
  return r;
}

// decode_hello_part yields an optional inside an expected, and a null text gives nullopt. A failed
// decode fails the expectation and also comes back as nullopt.
std::optional<HelloPart> part_of(std::string_view text) {
  auto part = decode_hello_part(text);
  EXPECT_TRUE(part) << text;
  return part ? *part : std::nullopt;
}

std::string with_member(std::string_view record, std::string_view member) {
  std::string text(record);
  // Inserts just before the last character, which must be the closing brace, so the new member
  // comes last; for example {"v":2} with "x":1 gives {"v":2,"x":1}.
  text.insert(text.size() - 1, std::string(",") + std::string(member));
  return text;
}

// The nine-key text with the first occurrence of `from` replaced.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text(kNineKeys);
  const auto at = text.find(from);
  // A fragment that kNineKeys does not contain fails the test here, which names the fragment.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(EncodeRecord, NineKeysInOrderWithoutHello) {
  const auto text = encode_record(sample());
  EXPECT_EQ(text.view(), kNineKeys);
  // An absent hello is left out entirely, not written as null.
  EXPECT_EQ(text.view().find("hello"), std::string_view::npos);
  EXPECT_EQ(decode_record(text.view()), sample());
}

TEST(EncodeRecord, HelloIsTheTenthAndLastKey) {
  const auto text = encode_record(with_hello());
  // The hello object follows token_w as the tenth member.
  EXPECT_EQ(text.view(),
            with_member(kNineKeys, std::string(R"("hello":)") + std::string(kHelloObject)));
  EXPECT_EQ(decode_record(text.view()), with_hello());
}

TEST(EncodeRecord, EscapesTextsTheStandardWay) {
  auto r = sample();
  // The explicit length 15 keeps every byte: a quote, a backslash, a slash, the five named control
  // escapes, two other control bytes and a two-byte UTF-8 sequence.
  r.account_id = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\xc3\xa9", 15);
  EXPECT_NE(encode_record(r).view().find(R"("account_id":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                                         "\xc3\xa9\""),
            std::string_view::npos);
  EXPECT_EQ(decode_record(encode_record(r).view())->account_id, r.account_id);
  // A zero version is still written first, as a plain number.
  r.v = 0;
  EXPECT_NE(encode_record(r).view().find(R"({"v":0,)"), std::string_view::npos);
}

TEST(DecodeRecord, AnyOrderAndWhitespaceGiveTheSameRecord) {
  // Keys in reverse order, with spaces, tabs, CR and LF around tokens and around the whole text.
  const std::string text =
      " \t\r\n{ \"token_w\" : \"VFc=\", \"tries\":1 ,\"secret_w\":\"U1c=\",\n\"public\":\"UEs=\","
      "\"limit_secs\":600,\"at\":1700000000,\"tenant_id\":\"ten\",\"account_id\":\"acct\","
      "\"v\":2 }\r\n ";
  const auto record = decode_record(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, sample());
  // Re-encoding restores the canonical order and spacing.
  EXPECT_EQ(encode_record(*record).view(), kNineKeys);
}

TEST(DecodeRecord, HelloNullOrLeftOutGivesNoPart) {
  // An explicit null equals leaving hello out. The second decode shows that hello also takes the
  // positional array form inside an object record.
  EXPECT_EQ(decode_record(with_member(kNineKeys, R"("hello":null)")), sample());
  EXPECT_EQ(decode_record(with_member(kNineKeys, R"("hello" : [ "Pelmoran-Hello-00","Qw==",)"
                                                 R"("UFc=","SFA=","SFM=","SFQ=" ])")),
            with_hello());
}

TEST(DecodeRecord, SkipsUnknownKeysWhateverTheirValue) {
  // Skipped values include nested objects with repeated names, a second unknown "x" and a large
  // double.
  const std::string extra = with_member(
      kNineKeys, R"("V":3,"x":{"v":[1,{"y":null}],"v":"again"},"x":-1.5e300,"extra":true)");
  EXPECT_EQ(decode_record(extra), sample());
  // Numbers beyond a double's range are well-formed JSON all the same.
  EXPECT_EQ(decode_record(with_member(kNineKeys, R"("x":1e400,"y":[-1e400])")), sample());
  // Keys match case by case, so "V" is an unknown key and v counts as missing.
  EXPECT_EQ(decode_record(replaced(R"("v":2)", R"("V":2)")).error(), RecordError::kMissingField);
  // A skipped value must still be valid JSON; a trailing comma inside it makes the whole record
  // malformed.
  EXPECT_EQ(decode_record(with_member(kNineKeys, R"("x":[1,])")).error(), RecordError::kMalformed);
}

TEST(DecodeRecord, EveryFieldGivenTwiceFails) {
  // Each member is appended after the original, so its field appears twice even though the value
  // differs.
  const std::vector<std::string> members = {
      R"("v":2)",       R"("account_id":"a")", R"("tenant_id":"t")",
      R"("at":1)",      R"("limit_secs":1)",   R"("tries":0)",
      R"("public":"")", R"("secret_w":"")",    R"("token_w":"")",
  };
  for (const auto& m : members) {
    EXPECT_EQ(decode_record(with_member(kNineKeys, m)).error(), RecordError::kRepeatedField) << m;
  }
  // hello counts as given even when its first value is null.
  const auto twice = with_member(with_member(kNineKeys, R"("hello":null)"),
                                 std::string(R"("hello":)") + std::string(kHelloObject));
  EXPECT_EQ(decode_record(twice).error(), RecordError::kRepeatedField);
}

TEST(DecodeRecord, ValueRules) {
  struct Case {
    std::string_view from;
    std::string_view to;
    bool decodes;
  };
  // v and tries take digits only up to 4294967295, and at takes up to 18446744073709551615. No
  // sign (not even -0), fraction, exponent, leading zero or other type is accepted. Text fields
  // take any valid string content, base64 or not, but refuse a raw tab, a lone surrogate escape
  // and invalid UTF-8.
  const Case cases[] = {
      {R"("v":2)", R"("v":3)", true},  // the store, not the decoder, tests the version
      {R"("v":2)", R"("v":0)", true},
      {R"("v":2)", R"("v":4294967295)", true},
      {R"("v":2)", R"("v":-1)", false},
      {R"("v":2)", R"("v":-0)", false},
      {R"("v":2)", R"("v":4294967296)", false},
      {R"("v":2)", R"("v":2.0)", false},
      {R"("v":2)", R"("v":2e0)", false},
      {R"("v":2)", R"("v":"2")", false},
      {R"("v":2)", R"("v":null)", false},
      {R"("v":2)", R"("v":02)", false},
      {R"("at":1700000000)", R"("at":18446744073709551615)", true},
      {R"("at":1700000000)", R"("at":18446744073709551616)", false},
      {R"("at":1700000000)", R"("at":-0)", false},
      {R"("limit_secs":600)", R"("limit_secs":0)", true},
      {R"("limit_secs":600)", R"("limit_secs":true)", false},
      {R"("tries":1)", R"("tries":4294967295)", true},
      {R"("tries":1)", R"("tries":4294967296)", false},
      {R"("account_id":"acct")", R"("account_id":"")", true},
      {R"("account_id":"acct")", R"("account_id":null)", false},
      {R"("tenant_id":"ten")", R"("tenant_id":7)", false},
      {R"("public":"UEs=")", R"("public":"not base64!")", true},
      {R"("public":"UEs=")", R"("public":false)", false},
      {R"("secret_w":"U1c=")", R"("secret_w":["U1c="])", false},
      {R"("token_w":"VFc=")", R"("token_w":{})", false},
      {R"("account_id":"acct")", "\"account_id\":\"a\tb\"", false},
      {R"("account_id":"acct")", R"("account_id":"\ud800")", false},
      {R"("account_id":"acct")", "\"account_id\":\"\xff\"", false},
  };
  for (const auto& c : cases) {
    // Each case changes a single value in kNineKeys and checks only whether decoding succeeds.
    const auto text = replaced(c.from, c.to);
    EXPECT_EQ(decode_record(text).has_value(), c.decodes) << text;
  }
  // The 64-bit maximum comes back exact.
  const auto max = decode_record(replaced(R"("at":1700000000)", R"("at":18446744073709551615)"));
  EXPECT_EQ(max->at, 18446744073709551615u);
}

TEST(DecodeRecord, HelloValueMustBeNullOrAPart) {
  // hello takes only null, an object or an array of its fields; each of these values fails.
  for (const std::string_view value : {"true", "0", R"("x")", "{}", "[]"}) {
    const auto text = with_member(kNineKeys, std::string(R"("hello":)") + std::string(value));
    EXPECT_FALSE(decode_record(text)) << value;
  }
}

TEST(DecodeRecord, ArrayForm) {
  // The nine fields by position, in kNineKeys order, left unclosed so each case can append to it.
  const std::string nine = R"([2,"acct","ten",1700000000,600,1,"UEs=","U1c=","VFc=")";
  EXPECT_EQ(decode_record(nine + "]"), sample());
  // A null tenth element means no hello, and the element may take either hello form.
  EXPECT_EQ(decode_record(nine + ",null]"), sample());
  EXPECT_EQ(decode_record(nine + "," + std::string(kHelloObject) + "]"), with_hello());
  EXPECT_EQ(decode_record(nine + R"(,["Pelmoran-Hello-00","Qw==","UFc=","SFA=","SFM=","SFQ="]])"),
            with_hello());
  // Eight elements: the ninth field, token_w, is missing.
  EXPECT_EQ(decode_record(R"([2,"acct","ten",1700000000,600,1,"UEs=","U1c="])").error(),
            RecordError::kMissingField);
  // An eleventh element is more than a record holds.
  EXPECT_EQ(decode_record(nine + ",null,1]").error(), RecordError::kTooManyElements);
  // A string where the version belongs is the wrong type.
  EXPECT_EQ(decode_record(R"(["2","acct","ten",1,1,1,"","",""])").error(), RecordError::kWrongType);
}

TEST(DecodeRecord, RefusesWhatIsNotOneRecord) {
  const std::string compact(kNineKeys);
  // Refused are empty or blank text, a byte-order mark and scalar tops. So are a trailing comma,
  // data or a comment after the record, a truncated record and an embedded NUL (explicit length
  // 8). A leading form feed fails too, because JSON does not count it as whitespace.
  const std::string cases[] = {
      "",
      " \t\r\n",
      "\xEF\xBB\xBF" + compact,
      R"("text")",
      "2",
      "null",
      compact.substr(0, compact.size() - 1) + ",}",
      compact + "{}",
      compact + " 1",
      compact + "/* c */",
      compact.substr(0, compact.size() - 1),
      std::string("{\"v\":2\0}", 8),
      "\f" + compact,
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_record(text)) << text;
}

TEST(DecodeRecord, NestingLimit) {
  // Gives the value depth levels: 0 wrapped in depth-1 arrays, so depth 3 gives [[0]].
  auto nested = [](std::size_t depth) {
    std::string value = "0";
    for (std::size_t i = 1; i < depth; ++i) value = "[" + value + "]";
    return with_member(kNineKeys, R"("deep":)" + value);
  };
  EXPECT_TRUE(decode_record(nested(127)));  // the record itself is the first level
  // 127 arrays inside the record object make 128 levels, one past the limit.
  EXPECT_EQ(decode_record(nested(128)).error(), RecordError::kMalformed);
}

TEST(DecodeHelloPart, Forms) {
  // null decodes to no part, with whitespace around it allowed.
  EXPECT_EQ(part_of(" null "), std::nullopt);
  EXPECT_EQ(part_of(kHelloObject), sample_hello());
  // The unknown "x" holds its own "name" key; it is skipped, not taken as the part's name.
  const auto reordered =
      R"({"token_w":"SFQ=","x":{"name":"no","y":[{}]},"secret_w":"SFM=","public":"SFA=",)"
      R"("private_w":"UFc=","challenge":"Qw==","name":"Pelmoran-Hello-00"})";
  EXPECT_EQ(part_of(reordered), sample_hello());
  EXPECT_EQ(part_of(R"(["Pelmoran-Hello-00","Qw==","UFc=","SFA=","SFM=","SFQ="])"), sample_hello());

  struct Case {
    std::string text;
    RecordError error;
  };
  const std::string object(kHelloObject);
  // Cases in order: public given twice, a null public, token_w removed (its 17 characters with the
  // leading comma), and five elements. Then seven elements, a number in the sixth position, and
  // scalar tops.
  const Case cases[] = {
      {with_member(object, R"("public":"SFA=")"), RecordError::kRepeatedField},
      {std::string(object).replace(object.find(R"("SFA=")"), 6, "null"), RecordError::kWrongType},
      {std::string(object).replace(object.find(R"(,"token_w":"SFQ=")"), 17, ""),
       RecordError::kMissingField},
      {R"(["a","b","c","d","e"])", RecordError::kMissingField},
      {R"(["a","b","c","d","e","f","g"])", RecordError::kTooManyElements},
      {R"(["a","b","c","d","e",6])", RecordError::kWrongType},
      {"5", RecordError::kWrongType},
      {R"("name")", RecordError::kWrongType},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hello_part(c.text).error(), c.error) << c.text;
}

TEST(EncodeHelloPart, NoWhitespaceSoTheLengthFollowsTheValues) {
  // encode_hello_part adds a hello member to a given document instead of returning text.
  json::SecretOrderedJson doc = json::SecretOrderedJson::object();
  encode_hello_part(doc, sample_hello());
  const auto text = json::write_compact(doc);
  EXPECT_EQ(text.view(), std::string(R"({"hello":)") + std::string(kHelloObject) + "}");
  // Sum of the six value lengths, compared with the fixture's length below.
  std::size_t values = 0;
  for (const auto& s : {"Pelmoran-Hello-00", "Qw==", "UFc=", "SFA=", "SFM=", "SFQ="}) {
    values += std::string_view(s).size();
  }
  // braces, six keys in quotes, six colons, five commas, twelve quotes around values
  EXPECT_EQ(kHelloObject.size(), values + 2 + (4 + 9 + 9 + 6 + 8 + 7) + 12 + 6 + 5 + 12);
}

}  // namespace
}  // namespace pelmoran::quick_store

/*
 * Checks the streaming SecretWriter and write_secret_compact against the general writer's
 * write_compact. secret_copy rebuilds a document that the reader produced as a secret document
 * type, so both writers get the same value and their bytes can be compared. Further tests drive
 * SecretWriter one call at a time. They also check that malformed UTF-8 becomes the same
 * replacement characters in both writers, and that each kind of misuse makes take() fail with a
 * given WriteError.
 */
#include "json/secret_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pelmoran::json {
namespace {

// take() ends the document; on failure the helper returns "<error>", so a failed take shows up as
// a mismatch in EXPECT_EQ rather than as a dereference of an empty result.
std::string written(SecretWriter& writer) {
  auto text = writer.take();
  return text ? std::string(text->view()) : "<error>";
}

// The same document with wiping strings, members in the order that `Plain` keeps them.
template <class Secret, class Plain>
Secret secret_copy(const Plain& value) {
  using Type = nlohmann::detail::value_t;
  // Every string, member names included, passes through a ZeroingString into a SecretString, so
  // the copy holds no plain std::string of the document's text.
  auto text = [](const std::string& s) { return secret::SecretString(secret::ZeroingString(s)); };
  switch (value.type()) {
    case Type::object: {
      Secret out = Secret::object();
      // Recurses once per member in the order value.items() yields them; the Secret type then
      // keeps that order or re-sorts the names by its own rule.
      for (const auto& [name, member] : value.items())
        out[text(name)] = secret_copy<Secret>(member);
      return out;
    }
    case Type::array: {
      Secret out = Secret::array();
      for (const auto& element : value) out.push_back(secret_copy<Secret>(element));
      return out;
    }
    case Type::string:
      return Secret(text(value.template get<std::string>()));
    case Type::boolean:
      return Secret(value.template get<bool>());
    case Type::number_unsigned:
      return Secret(value.template get<std::uint64_t>());
    case Type::number_integer:
      return Secret(value.template get<std::int64_t>());
    case Type::number_float:
      return Secret(value.template get<double>());
    // Null, and any other type the switch does not name, becomes null.
    default:
      return Secret(nullptr);
  }
}

// Both writers must give the same bytes for every document, since replies move from one to the
// other without the page or the extension seeing a difference.
TEST(SecretWriter, WritesWhatTheGeneralWriterWrites) {
  const char* documents[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":-2,"e":"x"},"f":18446744073709551615})",
      R"({"k":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","ok":true})",
      R"(["\b\t\n\f\r\u0001\u001f\"\\/\u007f\u00e9\u2028\ud83d\ude00"])",
      R"({"":"","x":[[],{},[{}]],"n":-9223372036854775808})",
      R"([1.5,-0.0,1e300,0.1,-0,100.0])",
      R"("just a string")",
      R"(0)",
  };
  // Each document is checked twice: once read into the byte-sorted types and once read in its own
  // member order, so both kinds of object go through both write paths.
  for (const char* document : documents) {
    const auto plain = read(document);
    ASSERT_TRUE(plain.has_value()) << document;
    const auto value = secret_copy<SecretJson>(*plain);
    const auto general = write_compact(value);
    EXPECT_EQ(write_secret_compact(value).view(), std::string_view(general)) << document;
    const auto plain_ordered = read_ordered(document);
    ASSERT_TRUE(plain_ordered.has_value()) << document;
    const auto ordered = secret_copy<SecretOrderedJson>(*plain_ordered);
    EXPECT_EQ(write_secret_compact(ordered).view(), write_compact(ordered).view()) << document;
  }
}

TEST(SecretWriter, StreamsMembersInTheOrderGivenAndCopiesRawValues) {
  SecretWriter writer;
  writer.begin_object()
      .key("id")
      .raw("1e400")
      .key("k")
      .string("s\x01")
      .key("list")
      .begin_array()
      .number(std::uint64_t{7})
      .number(std::int64_t{-7})
      .null()
      .end_array()
      .key("ok")
      .boolean(false)
      .end_object();
  EXPECT_EQ(written(writer), R"({"id":1e400,"k":"s\u0001","list":[7,-7,null],"ok":false})");
  // After a successful take() the writer starts over empty, so a second document can follow on the
  // same object.
  writer.begin_array().end_array();  // reusable after take()
  EXPECT_EQ(written(writer), "[]");
}

TEST(SecretWriter, MalformedUtf8BecomesReplacementCharactersAsInTheGeneralWriter) {
  const std::string malformed[] = {
      std::string("a\xC3\x28\xFF") + "b\xE2\x82",
      "\xE0\x80\x80",
      "\xED\xA0\x80x",
      "\xF0\x9F\x98",
      "\xF4\x90\x80\x80",
      "\xC0\xAF",
      "\x80\xBF",
      "\xF5\x80",
  };
  for (const auto& text : malformed) {
    // Each sequence goes through the secret writer and through the general writer, whose dump
    // replaces bad bytes, and both must give the same text.
    EXPECT_EQ(write_secret_compact(SecretJson(text)).view(), write_compact(Json(text)));
  }
  SecretWriter writer;
  writer.string(malformed[0]);
  // Traced from the expected text: each byte that forms no character becomes EF BF BD, the "(" and
  // "b" between them stay as they are, and the cut-off sequence at the end becomes a single
  // replacement.
  EXPECT_EQ(written(writer), std::string("\"a\xEF\xBF\xBD(\xEF\xBF\xBD") + "b\xEF\xBF\xBD\"");
}

TEST(SecretWriter, RefusesMisuse) {
  struct Case {
    const char* name;
    void (*steps)(SecretWriter&);
    WriteError error;
  };
  // An unfinished document fails with kIncomplete. A call that does not fit where the writer
  // stands fails with kMisplaced: a value where a name belongs, a name in an array, a second
  // top-level value, or a closing bracket that does not match or has nothing open.
  const Case cases[] = {
      {"nothing", [](SecretWriter&) {}, WriteError::kIncomplete},
      {"open object", [](SecretWriter& w) { w.begin_object(); }, WriteError::kIncomplete},
      {"name without value", [](SecretWriter& w) { w.begin_object().key("a"); },
       WriteError::kIncomplete},
      {"value as name", [](SecretWriter& w) { w.begin_object().string("a").end_object(); },
       WriteError::kMisplaced},
      {"name in array", [](SecretWriter& w) { w.begin_array().key("a").end_array(); },
       WriteError::kMisplaced},
      {"two top values", [](SecretWriter& w) { w.null().null(); }, WriteError::kMisplaced},
      {"wrong bracket", [](SecretWriter& w) { w.begin_array().end_object(); },
       WriteError::kMisplaced},
      {"close with nothing open", [](SecretWriter& w) { w.end_array(); }, WriteError::kMisplaced},
  };
  // A fresh writer for each case, so no error state carries over from the case before.
  for (const auto& c : cases) {
    SecretWriter writer;
    c.steps(writer);
    const auto text = writer.take();
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace pelmoran::json

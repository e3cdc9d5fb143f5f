/*
 * Tests encode_settings and decode_settings in three ways: golden pretty-printed documents, a
 * table of accepted texts with the Settings each must yield, and a table of refused texts with the
 * DecodeError each must give. The PrintTo overloads make gtest show a Settings as its encoded
 * document and an error as its to_string text. They sit in the settings namespace so that
 * argument-dependent lookup finds them. phone, record and with_phone build expected values, and
 * every field they are not given keeps its struct default.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace pelmoran::settings {

void PrintTo(const Settings& settings, std::ostream* out) { *out << encode_settings(settings); }
void PrintTo(DecodeError error, std::ostream* out) { *out << to_string(error); }
// An expected prints as its value or as its error, so a failed comparison shows both sides
// readably.
void PrintTo(const std::expected<Settings, DecodeError>& decoded, std::ostream* out) {
  if (decoded) return PrintTo(*decoded, out);
  PrintTo(decoded.error(), out);
}
// Prints the std::unexpected values that the refusal test compares against.
void PrintTo(const std::unexpected<DecodeError>& error, std::ostream* out) {
  PrintTo(error.error(), out);
}

namespace {

// Sets only the two fields the decoder requires. The rest keep PhoneNearby's defaults: no timeout,
// no baseline, both unlocks true.
PhoneNearby phone(std::string pairing_id, std::uint8_t far_margin_db) {
  PhoneNearby result;
  result.pairing_id = std::move(pairing_id);
  result.far_margin_db = far_margin_db;
  return result;
}

// Fields in declaration order, as the array form gives them.
Settings record(std::optional<std::string> vault_address, bool close_hint_shown = false,
                std::optional<bool> close_quits_app = {}, bool autostart_set = false,
                std::optional<PhoneNearby> phone_nearby = {}) {
  return Settings{std::move(vault_address), close_hint_shown, close_quits_app, autostart_set,
                  std::move(phone_nearby)};
}

Settings with_phone(PhoneNearby phone_nearby) {
  return record({}, false, {}, false, std::move(phone_nearby));
}

struct Golden {
  const char* name;
  Settings settings;
  std::string text;
};

TEST(SettingsEncoding, WritesEveryKeyInOrderAndReadsBack) {
  // Every phone field but unlock_extension differs from its default, so each written value is
  // checked.
  PhoneNearby full = phone("4f0c2a9e-1b7d-4c3a-9e55-0d2f6b8a7c11", 12);
  full.personal_timeout_secs = 300;
  full.baseline_dbm = -67;
  full.unlock_app = false;

  // The first golden has every optional and phone_nearby as null, and the second sets all phone
  // fields. The third has an empty pairing_id and a 255 margin. Its 12-byte address holds a quote,
  // backslash, slash, line feed, control byte, DEL, a UTF-8 letter and NUL, showing that only the
  // quote, backslash and control bytes are escaped.
  const Golden cases[] = {
      {"defaults",
       {},
       "{\n"
       "  \"vault_address\": null,\n"
       "  \"close_hint_shown\": false,\n"
       "  \"close_quits_app\": null,\n"
       "  \"autostart_set\": false,\n"
       "  \"phone_nearby\": null\n"
       "}"},
      {"with phone nearby", record("https://vault.example:8443", true, false, true, full),
       "{\n"
       "  \"vault_address\": \"https://vault.example:8443\",\n"
       "  \"close_hint_shown\": true,\n"
       "  \"close_quits_app\": false,\n"
       "  \"autostart_set\": true,\n"
       "  \"phone_nearby\": {\n"
       "    \"pairing_id\": \"4f0c2a9e-1b7d-4c3a-9e55-0d2f6b8a7c11\",\n"
       "    \"personal_timeout_secs\": 300,\n"
       "    \"far_margin_db\": 12,\n"
       "    \"baseline_dbm\": -67,\n"
       "    \"unlock_app\": false,\n"
       "    \"unlock_extension\": true\n"
       "  }\n"
       "}"},
      {"absent phone values, escapes",
       record(std::string("q\"b\\s/\n\x01\x7f\xC3\xA9\0", 12), false, true, false, phone("", 255)),
       "{\n"
       "  \"vault_address\": \"q\\\"b\\\\s/\\n\\u0001\x7f\xC3\xA9\\u0000\",\n"
       "  \"close_hint_shown\": false,\n"
       "  \"close_quits_app\": true,\n"
       "  \"autostart_set\": false,\n"
       "  \"phone_nearby\": {\n"
       "    \"pairing_id\": \"\",\n"
       "    \"personal_timeout_secs\": null,\n"
       "    \"far_margin_db\": 255,\n"
       "    \"baseline_dbm\": null,\n"
       "    \"unlock_app\": true,\n"
       "    \"unlock_extension\": true\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text must be written exactly and then read back to equal Settings, so both null forms
    // of absence round-trip.
    EXPECT_EQ(encode_settings(c.settings), c.text);
    EXPECT_EQ(decode_settings(c.text), c.settings);
  }
}

struct Accepted {
  std::string text;
  Settings settings;
};

TEST(SettingsDecoding, AcceptsBothFormsAndSkipsUnknownKeys) {
  // Range ends: the 32-bit timeout maximum, a 255 margin, the smallest baseline of -128, and both
  // unlocks off.
  PhoneNearby extremes = phone("p", 255);
  extremes.personal_timeout_secs = 4294967295;
  extremes.baseline_dbm = -128;
  extremes.unlock_app = false;
  extremes.unlock_extension = false;
  // The other ends: a zero timeout, a zero margin and the largest baseline of 127.
  PhoneNearby upper = phone("p", 0);
  upper.personal_timeout_secs = 0;
  upper.baseline_dbm = 127;
  // -0 is accepted only for baseline_dbm, where negative_int8 reads it as 0.
  PhoneNearby signed_zero = phone("p", 1);
  signed_zero.baseline_dbm = 0;
  PhoneNearby app_off = phone("p", 9);
  app_off.unlock_app = false;

  // An empty object gives the defaults because no top-level field is required, while phone_nearby
  // needs pairing_id and far_margin_db. The two forms nest freely, an array inside an object or
  // the other way round. Inside phone_nearby a top-level key such as vault_address is unknown and
  // skipped.
  const Accepted cases[] = {
      {"{}", {}},
      {" \t\r\n{ }\r\n\t ", {}},
      {"{\"vault_address\":null,\"close_quits_app\":null,\"phone_nearby\":null}", {}},
      // another order than the written one
      {"{\"phone_nearby\":null,\"autostart_set\":true,\"close_quits_app\":false,"
       "\"vault_address\":\"https://v.example\",\"close_hint_shown\":true}",
       record("https://v.example", true, false, true)},
      // keys match exactly, after escapes, and only within their own record
      {"{\"Vault_Address\":\"a\",\"VAULT_ADDRESS\":\"b\",\"pairing_id\":1}", {}},
      {"{\"vault\\u005faddress\":\"v\"}", record("v")},
      // an unknown key's value is skipped whatever it holds, repeated names included
      {"{\"x\":{\"a\":1,\"a\":2},\"x\":[1.5,-0,1e9,null,\"s\",{\"b\":{}}],"
       "\"n\":123456789012345678901234567890,\"vault_address\":\"v\",\"t\":true}",
       record("v")},
      // numbers beyond a double's range too
      {"{\"big\":1e400,\"small\":-1e400,\"vault_address\":\"v\"}", record("v")},
      {"{\"phone_nearby\":{\"far_margin_db\":0,\"pairing_id\":\"p\",\"vault_address\":5}}",
       with_phone(phone("p", 0))},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"personal_timeout_secs\":4294967295,"
       "\"far_margin_db\":255,\"baseline_dbm\":-128,\"unlock_app\":false,"
       "\"unlock_extension\":false,\"later\":{\"far_margin_db\":-1}}}",
       with_phone(extremes)},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"personal_timeout_secs\":0,"
       "\"far_margin_db\":0,\"baseline_dbm\":127}}",
       with_phone(upper)},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":1,\"baseline_dbm\":-0}}",
       with_phone(signed_zero)},
      // positional forms, missing trailing elements taking their defaults
      {"[null]", {}},
      {"[\"v\"]", record("v")},
      {"[\"v\",true,false,true,null]", record("v", true, false, true)},
      {"[null,false,null,false,[\"p\",null,1]]", with_phone(phone("p", 1))},
      {"[null,false,null,false,[\"p\",4294967295,255,-128,false,false]]", with_phone(extremes)},
      {"{\"phone_nearby\":[\"p\",null,9,null,false]}", with_phone(app_off)},
      {"[null,false,null,false,{\"pairing_id\":\"p\",\"far_margin_db\":1}]",
       with_phone(phone("p", 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing against the whole Settings also checks that every field the text does not give
    // keeps its default.
    EXPECT_EQ(decode_settings(c.text), c.settings);
  }
}

struct Refused {
  std::string text;
  DecodeError error;
};

TEST(SettingsDecoding, RefusesWhatTheRulesDoNotAccept) {
  using E = DecodeError;
  // Appends members after a phone_nearby that already has both required fields, so only the added
  // members can cause the error.
  const auto in_phone = [](const std::string& members) {
    return "{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":1," + members + "}}";
  };
  // A number of the wrong form in a numeric field gives kBadInteger, even -0 or -1 in an unsigned
  // field; any other wrong kind gives kWrongType. The top-level array needs at least one element,
  // and phone_nearby's array needs at least three.
  const Refused cases[] = {
      // not strict JSON
      {"", E::kMalformed},
      {" \n", E::kMalformed},
      {"{", E::kMalformed},
      {"\xEF\xBB\xBF{}", E::kMalformed},
      {"{}x", E::kMalformed},
      {"{} {}", E::kMalformed},
      {"{\"vault_address\":null,}", E::kMalformed},
      {"[null,]", E::kMalformed},
      {"{/* c */}", E::kMalformed},
      {"{} // c", E::kMalformed},
      {std::string("{}\0", 3), E::kMalformed},
      {std::string("{\"vault_address\":\"a\0\"}", 22), E::kMalformed},
      {"{\"vault_address\":\"\xFF\"}", E::kMalformed},
      {"{\"vault_address\":'v'}", E::kMalformed},
      // the top level is a Settings record, never a scalar
      {"null", E::kWrongType},
      {"true", E::kWrongType},
      {"7", E::kWrongType},
      {"\"v\"", E::kWrongType},
      // null only where a field is optional, and each field its own kind
      {"{\"close_hint_shown\":null}", E::kWrongType},
      {"{\"autostart_set\":null}", E::kWrongType},
      {"[null,null]", E::kWrongType},
      {"{\"close_hint_shown\":0}", E::kWrongType},
      {"{\"close_quits_app\":\"true\"}", E::kWrongType},
      {"{\"vault_address\":5}", E::kWrongType},
      {"{\"vault_address\":[\"v\"]}", E::kWrongType},
      {"{\"vault_address\":{}}", E::kWrongType},
      {"{\"phone_nearby\":true}", E::kWrongType},
      {"{\"phone_nearby\":\"p\"}", E::kWrongType},
      {"{\"phone_nearby\":{\"pairing_id\":null,\"far_margin_db\":1}}", E::kWrongType},
      {"{\"phone_nearby\":{\"pairing_id\":7,\"far_margin_db\":1}}", E::kWrongType},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":null}}", E::kWrongType},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":\"1\"}}", E::kWrongType},
      {in_phone("\"unlock_app\":null"), E::kWrongType},
      {in_phone("\"unlock_extension\":null"), E::kWrongType},
      {in_phone("\"personal_timeout_secs\":true"), E::kWrongType},
      {in_phone("\"baseline_dbm\":[]"), E::kWrongType},
      // integers: range, sign, fraction, exponent
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":256}}", E::kBadInteger},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":-1}}", E::kBadInteger},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":-0}}", E::kBadInteger},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":1.0}}", E::kBadInteger},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\",\"far_margin_db\":1e1}}", E::kBadInteger},
      {in_phone("\"baseline_dbm\":-129"), E::kBadInteger},
      {in_phone("\"baseline_dbm\":128"), E::kBadInteger},
      {in_phone("\"baseline_dbm\":-1.5"), E::kBadInteger},
      {in_phone("\"baseline_dbm\":-1E0"), E::kBadInteger},
      {in_phone("\"personal_timeout_secs\":-1"), E::kBadInteger},
      {in_phone("\"personal_timeout_secs\":-0"), E::kBadInteger},
      {in_phone("\"personal_timeout_secs\":4294967296"), E::kBadInteger},
      {in_phone("\"personal_timeout_secs\":0.5"), E::kBadInteger},
      {in_phone("\"personal_timeout_secs\":18446744073709551616"), E::kBadInteger},
      // required fields and positional lengths
      {"[]", E::kMissingField},
      {"{\"phone_nearby\":{\"far_margin_db\":1}}", E::kMissingField},
      {"{\"phone_nearby\":{\"pairing_id\":\"p\"}}", E::kMissingField},
      {"{\"phone_nearby\":[]}", E::kMissingField},
      {"{\"phone_nearby\":[\"p\",null]}", E::kMissingField},
      {"[null,false,null,false,null,null]", E::kTooManyElements},
      {"{\"phone_nearby\":[\"p\",null,1,null,true,true,true]}", E::kTooManyElements},
      // a field's key twice, however it is spelt
      {"{\"vault_address\":null,\"vault_address\":\"v\"}", E::kRepeatedField},
      {"{\"close_hint_shown\":true,\"close\\u005fhint_shown\":true}", E::kRepeatedField},
      {"{\"phone_nearby\":null,\"phone_nearby\":null}", E::kRepeatedField},
      {in_phone("\"unlock_app\":true,\"unlock_app\":true"), E::kRepeatedField},
      {in_phone("\"far_margin_db\":1"), E::kRepeatedField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each refusal must give exactly its listed error, not just fail.
    EXPECT_EQ(decode_settings(c.text), std::unexpected(c.error));
  }
}

TEST(SettingsDecoding, SkippedValuesCountTowardsTheNestingLimit) {
  const auto nested = [](std::size_t arrays) {
    // A single unknown member holding arrays opened that many times and then closed again.
    return "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // With the outer object these reach 127 and 128 levels.
  EXPECT_EQ(decode_settings(nested(126)), Settings{});
  // The limit holds even though the value would be skipped, and the error is kMalformed.
  EXPECT_EQ(decode_settings(nested(127)), std::unexpected(DecodeError::kMalformed));
}

}  // namespace
}  // namespace pelmoran::settings

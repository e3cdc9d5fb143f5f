/*
 * Tests the pairing-file codec: the exact text it writes, round trips over edge values, JSON
 * escaping, the inputs it tolerates and the errors it reports. `sample` gives one fixed record,
 * and `object_with` gives that record's expected compact text with one member changed or removed.
 * The error tests build most bad inputs by editing that text. Every refusal case checks the
 * specific `PairingFileError`, not just failure.
 */
#include "proximity/pairing_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmoran::proximity {
namespace {

// The byte fields hold distinct ascending runs, so a field decoded into the wrong place or shifted
// by one byte shows up in `expect_same`.
PcPairingRecord sample() {
  PcPairingRecord r;
  for (std::size_t i = 0; i < 16; ++i) r.pairing_id[i] = static_cast<std::uint8_t>(i);
  r.s_pc = secret::SecretBytes(32);
  r.v_pc = secret::SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) {
    r.s_pc[i] = static_cast<std::uint8_t>(0x40 + i);
    r.v_pc[i] = static_cast<std::uint8_t>(0x80 + i);
    r.phone_pub[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  r.phone_name = "Pixel";
  r.baseline_dbm = -60;
  r.far_margin_db = 20;
  return r;
}

// These are the encoded texts that `object_with` puts in the sample's four byte members; the
// decode tests compare what they yield against `sample()`.
constexpr std::string_view kId = "AAECAwQFBgcICQoLDA0ODw";
constexpr std::string_view kSPc = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
constexpr std::string_view kVPc = "gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8";
constexpr std::string_view kPub = "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t8";

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The sample's text with one member's value replaced (or the member left out when `value` is
// empty).
std::string object_with(std::string_view key, std::string_view value) {
  const std::pair<std::string_view, std::string> members[] = {
      {"pairing_id", q(kId)},  {"s_pc", q(kSPc)},           {"v_pc", q(kVPc)},
      {"phone_pub", q(kPub)},  {"phone_name", "\"Pixel\""}, {"baseline_dbm", "-60"},
      {"far_margin_db", "20"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // With an empty key nothing matches, so `object_with("", "")` is the full sample text;
    // "baseline_dbm" with an empty value drops that member.
    if (k == key && value.empty()) continue;
    // A comma goes before every member but the first, since `out` holds only "{" until then.
    if (out.size() > 1) out += ",";
    out += q(k) + ":" + (k == key ? std::string(value) : v);
  }
  return out + "}";
}

// The secret fields are compared through their spans; `vault_check` is compared too, so a lost or
// invented check value fails.
void expect_same(const PcPairingRecord& a, const PcPairingRecord& b) {
  EXPECT_EQ(a.pairing_id, b.pairing_id);
  EXPECT_TRUE(std::equal(a.s_pc.span().begin(), a.s_pc.span().end(), b.s_pc.span().begin(),
                         b.s_pc.span().end()));
  EXPECT_TRUE(std::equal(a.v_pc.span().begin(), a.v_pc.span().end(), b.v_pc.span().begin(),
                         b.v_pc.span().end()));
  EXPECT_EQ(a.phone_pub, b.phone_pub);
  EXPECT_EQ(a.phone_name, b.phone_name);
  EXPECT_EQ(a.baseline_dbm, b.baseline_dbm);
  EXPECT_EQ(a.far_margin_db, b.far_margin_db);
  EXPECT_EQ(a.vault_check, b.vault_check);
}

TEST(PairingFile, WritesTheFixedCompactForm) {
  EXPECT_EQ(encode_pairing_record(sample()).view(), object_with("", ""));
  auto r = sample();
  r.baseline_dbm.reset();
  EXPECT_EQ(encode_pairing_record(r).view(), object_with("baseline_dbm", "null"));
  // The check value comes last, only when there is one.
  r.vault_check = VaultCheck{};
  // The closing brace is cut off so the check value's member can be appended as the last one.
  const std::string with_check = object_with("baseline_dbm", "null");
  EXPECT_EQ(encode_pairing_record(r).view(),
            with_check.substr(0, with_check.size() - 1) +
                ",\"vault_check\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}");
}

TEST(PairingFile, ReadsBackWhatItWrites) {
  // Covers the ends of each numeric range (baseline -128 and 127, margin 0 and 255) and a missing
  // baseline. The names are empty, non-ASCII, 700 characters long, and a 12-character string of
  // quotes, backslashes and control characters.
  for (const std::optional<std::int8_t> baseline : {std::optional<std::int8_t>{}, {-128}, {127}}) {
    for (const std::uint8_t margin : {0, 255}) {
      for (const std::string& name :
           std::vector<std::string>{"", "a/b é 📱", std::string(700, 'x'),
                                    std::string("q\"b\\n\n\x01\x1f\b\t\f\r", 12)}) {
        auto r = sample();
        r.baseline_dbm = baseline;
        r.far_margin_db = margin;
        r.phone_name = name;
        const auto text = encode_pairing_record(r);
        const auto back = decode_pairing_record(text.view());
        ASSERT_TRUE(back) << text.view();
        expect_same(*back, r);
      }
    }
  }
  auto r = sample();
  VaultCheck check{};
  check[31] = 9;
  r.vault_check = check;
  const auto back = decode_pairing_record(encode_pairing_record(r).view());
  ASSERT_TRUE(back);
  expect_same(*back, r);
}

TEST(PairingFile, EscapesOnlyWhatJsonNeeds) {
  auto r = sample();
  r.phone_name = std::string("\"\\\n\x01/é", 7);
  const std::string text(encode_pairing_record(r).view());
  EXPECT_NE(text.find(R"("phone_name":"\"\\\n\u0001/é")"), std::string::npos) << text;
}

// The first input has reordered keys, spaces, a tab and a trailing CRLF. It also has an unknown
// key whose nested value reuses the name "s_pc", which counts as neither a field nor a repeat. The
// second input is the array form.
TEST(PairingFile, AcceptsOtherOrderWhitespaceExtraKeysAndTheArrayForm) {
  const std::string inputs[] = {
      " {\"far_margin_db\" : 20 ,\"baseline_dbm\":-60,\"phone_name\":\"Pixel\",\t\"phone_pub\":" +
          q(kPub) + ",\"v_pc\":" + q(kVPc) + ",\"s_pc\":" + q(kSPc) + ",\"pairing_id\":" + q(kId) +
          ",\"extra\":{\"s_pc\":[1,{\"x\":null}]}}\r\n",
      "[" + q(kId) + "," + q(kSPc) + "," + q(kVPc) + "," + q(kPub) + ",\"Pixel\",-60,20]",
  };
  for (const auto& text : inputs) {
    const auto r = decode_pairing_record(text);
    ASSERT_TRUE(r) << text;
    expect_same(*r, sample());
    // The next save writes the fixed form without the unknown key.
    EXPECT_EQ(encode_pairing_record(*r).view(), object_with("", ""));
  }
  // With "baseline_dbm" left out the record still decodes, with no baseline.
  const auto no_baseline = decode_pairing_record(object_with("baseline_dbm", ""));
  ASSERT_TRUE(no_baseline);
  EXPECT_FALSE(no_baseline->baseline_dbm);
}

TEST(PairingFile, RefusesWhatIsNotARecord) {
  using E = PairingFileError;
  const std::string base = object_with("", "");
  // A leading byte-order mark, trailing text or a trailing comma makes input malformed, as do
  // arrays of six or eight values. Padding and the characters '+' and '/' are refused as byte
  // text. A null margin is `kWrongType` while a null baseline is accepted, because only the
  // baseline is checked for null before its number is read.
  const std::pair<std::string, E> cases[] = {
      {object_with("far_margin_db", ""), E::kMissing},
      {object_with("s_pc", ""), E::kMissing},
      {"{\"s_pc\":" + q(kSPc) + "," + base.substr(1), E::kRepeated},
      {base + "x", E::kMalformed},
      {base + ",", E::kMalformed},
      {"\xEF\xBB\xBF" + base, E::kMalformed},
      {"[" + q(kId) + "," + q(kSPc) + "," + q(kVPc) + "," + q(kPub) + ",\"Pixel\",-60]",
       E::kMalformed},
      {"[" + q(kId) + "," + q(kSPc) + "," + q(kVPc) + "," + q(kPub) + ",\"Pixel\",-60,20,1]",
       E::kMalformed},
      {"\"text\"", E::kWrongType},
      {object_with("pairing_id", q(std::string(kId) + "==")), E::kBadBytes},
      {object_with("pairing_id", q("AAECAwQFBgcICQoLDA0OD+")), E::kBadBytes},
      {object_with("pairing_id", q("AAECAwQFBgcICQoLDA0OD/")), E::kBadBytes},
      {object_with("pairing_id", q("AAECAwQFBgcICQoLDA0O")), E::kBadBytes},     // 15 bytes
      {object_with("pairing_id", q("AAECAwQFBgcICQoLDA0ODxA")), E::kBadBytes},  // 17 bytes
      {object_with("pairing_id", q("AAECAwQFBgcICQoLDA0ODx")), E::kBadBytes},   // bits left
      {object_with("v_pc", q(kSPc.substr(1))), E::kBadBytes},
      {object_with("phone_pub", "null"), E::kWrongType},
      {object_with("baseline_dbm", "-129"), E::kBadNumber},
      {object_with("baseline_dbm", "128"), E::kBadNumber},
      {object_with("baseline_dbm", "-60.0"), E::kBadNumber},
      {object_with("baseline_dbm", "\"-60\""), E::kWrongType},
      {object_with("far_margin_db", "256"), E::kBadNumber},
      {object_with("far_margin_db", "-1"), E::kBadNumber},
      {object_with("far_margin_db", "2e1"), E::kBadNumber},
      {object_with("far_margin_db", "null"), E::kWrongType},
      {object_with("phone_name", "7"), E::kWrongType},
  };
  for (const auto& [text, error] : cases) {
    const auto r = decode_pairing_record(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace pelmoran::proximity

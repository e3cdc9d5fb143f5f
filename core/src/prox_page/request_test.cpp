/*
 * Checks decode_prox_request on whole bodies through decode, which also demands that only
 * whitespace follows the value. decoded_as expects success and a given alternative and returns
 * that struct. Each test covers one op's fields in both object and array form, with tables of
 * refused bodies and the exact ProxDecodeError each must give.
 */
#include "prox_page/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmoran::prox_page {
namespace {

// Reference account id. Every accepted UUID spelling below must parse to the same value as this
// text.
constexpr std::string_view kUuidText = "0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b";

// Dereferences without a check, so every test using it relies on kUuidText parsing.
codec::Uuid the_uuid() { return *codec::parse_uuid(kUuidText); }

// The whole body, as the endpoint's router takes it: one value and nothing but whitespace after.
std::expected<ProxRequest, ProxDecodeError> decode(std::string_view body) {
  json::JsonScanner scanner(body);
  auto request = decode_prox_request(scanner);
  // A decoded request followed by anything but whitespace counts as kMalformed. A failed decode
  // keeps its own error.
  if (request && !scanner.only_whitespace_left())
    return std::unexpected(ProxDecodeError::kMalformed);
  return request;
}

template <class T>
T decoded_as(std::string_view body) {
  const auto request = decode(body);
  EXPECT_TRUE(request.has_value()) << body;
  // After a failed expectation this returns a default T, so later field checks compare against
  // defaults instead of reading a missing value.
  if (!request) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*request)) << body << " gave " << prox_op_name(*request);
  if (!std::holds_alternative<T>(*request)) return T{};
  return std::get<T>(*request);
}

// For each op without fields, a plain object, an array and a whitespace-padded object must all
// decode to the op's variant index. prox_op_name must give the name back.
TEST(ProxRequest, EveryOpWithoutFieldsTakesOnlyOpInBothForms) {
  const struct {
    std::string_view name;
    std::size_t index;
  } ops[] = {{"proxStatus", 0},     {"proxPairStep", 2},   {"proxPairConfirm", 3},
             {"proxPairCancel", 4}, {"proxUnpair", 5},     {"proxSignedOut", 6},
             {"proxRemeasure", 8},  {"proxEventsTake", 12}};
  for (const auto& op : ops) {
    const std::string name(op.name);
    for (const std::string& body : {R"({"op":")" + name + R"("})", R"([")" + name + R"("])",
                                    " \t\r\n{ \"op\" : \"" + name + "\" } \n"}) {
      const auto request = decode(body);
      ASSERT_TRUE(request.has_value()) << body;
      EXPECT_EQ(request->index(), op.index) << body;
      EXPECT_EQ(prox_op_name(*request), op.name);
    }
    // Even a null member is unknown for an op without fields, since field_of finds no entry.
    EXPECT_EQ(decode(R"({"op":")" + name + R"(","accountId":null})").error(),
              ProxDecodeError::kUnknownMember);
    // The unknown member stands before "op" here, so the refusal does not depend on member order.
    EXPECT_EQ(decode(R"({"x":1,"op":")" + name + R"("})").error(), ProxDecodeError::kUnknownMember);
    EXPECT_EQ(decode(R"([")" + name + R"(",1])").error(), ProxDecodeError::kTooManyElements);
  }
}

// Each body fails before any field is read. Scanning fails as kMalformed, a scalar top level as
// kNotRequest, a missing or unmatched op as kBadOp, and a nested container as kWrongType.
TEST(ProxRequest, RefusesWhatIsNoRequest) {
  const struct {
    std::string_view body;
    ProxDecodeError error;
  } cases[] = {
      {"", ProxDecodeError::kMalformed},
      {R"({"op":"proxStatus")", ProxDecodeError::kMalformed},
      {R"({"op":"proxStatus",})", ProxDecodeError::kMalformed},
      {R"("proxStatus")", ProxDecodeError::kNotRequest},
      {"17", ProxDecodeError::kNotRequest},
      {"true", ProxDecodeError::kNotRequest},
      {"false", ProxDecodeError::kNotRequest},
      {"null", ProxDecodeError::kNotRequest},
      {"{}", ProxDecodeError::kBadOp},
      {"[]", ProxDecodeError::kBadOp},
      {"[1]", ProxDecodeError::kBadOp},
      {"[null]", ProxDecodeError::kBadOp},
      {R"([["proxStatus"]])", ProxDecodeError::kWrongType},
      {R"({"op":1})", ProxDecodeError::kBadOp},
      {R"({"op":null})", ProxDecodeError::kBadOp},
      {R"({"op":["proxStatus"]})", ProxDecodeError::kWrongType},
      {R"({"op":"prox"})", ProxDecodeError::kBadOp},
      {R"({"op":"proxstatus"})", ProxDecodeError::kBadOp},
      {R"({"op":"ProxStatus"})", ProxDecodeError::kBadOp},
      {R"({"op":"proxStatus "})", ProxDecodeError::kBadOp},
      {R"({"op":"proxStatus","op":"proxStatus"})", ProxDecodeError::kBadOp},
      {R"({"op":"proxTake","accountId":{}})", ProxDecodeError::kWrongType},
      {R"({"accountId":"x"})", ProxDecodeError::kBadOp},
  };
  // ASSERT stops the test at an accepted body, since error() would be invalid on it.
  for (const auto& c : cases) {
    const auto request = decode(c.body);
    ASSERT_FALSE(request.has_value()) << c.body;
    EXPECT_EQ(request.error(), c.error) << c.body;
  }
}

TEST(ProxRequest, OpMayStandAnywhereAndBeSpelledWithEscapes) {
  const std::string body = R"({"accountId":")" + std::string(kUuidText) + R"(","op":"proxTake"})";
  EXPECT_EQ(decoded_as<ProxTake>(body).account_id, the_uuid());
  EXPECT_EQ(decode(R"({"\u006fp":"prox\u0053tatus"})")->index(), 0u);
  // An escaped second "op" key is still a second op key, so it is refused as kBadOp.
  EXPECT_EQ(decode(R"({"op":"proxPairStep","\u006fp":"proxPairStep"})").error(),
            ProxDecodeError::kBadOp);
}

// Five spellings expected to parse as the same UUID must give the reference id in both forms. The
// refusals then separate a missing accountId, a null or malformed one, a repeat, a wrong-case or
// foreign key, and an extra element.
TEST(ProxRequest, AccountIdIsARequiredUuidInAnyOfItsFourForms) {
  for (const std::string_view form : {
           "0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b",
           "0F8E3B2A-1C4D-4E5F-8A9B-0C1D2E3F4A5B",
           "0f8e3b2a1c4d4e5f8a9b0c1d2e3f4a5b",
           "{0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b}",
           "urn:uuid:0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b",
       }) {
    const std::string quoted = "\"" + std::string(form) + "\"";
    EXPECT_EQ(decoded_as<ProxTake>(R"({"op":"proxTake","accountId":)" + quoted + "}").account_id,
              the_uuid())
        << form;
    EXPECT_EQ(decoded_as<ProxTake>(R"(["proxTake",)" + quoted + "]").account_id, the_uuid());
  }
  // The quoted reference id, spliced into the refused bodies below.
  const std::string id = "\"" + std::string(kUuidText) + "\"";
  const struct {
    std::string body;
    ProxDecodeError error;
  } refused[] = {
      {R"({"op":"proxTake"})", ProxDecodeError::kMissingField},
      {R"(["proxTake"])", ProxDecodeError::kMissingField},
      {R"({"op":"proxTake","accountId":null})", ProxDecodeError::kWrongType},
      {R"(["proxTake",null])", ProxDecodeError::kWrongType},
      {R"({"op":"proxTake","accountId":)" + id + R"(,"accountId":)" + id + "}",
       ProxDecodeError::kRepeatedMember},
      {R"({"op":"proxTake","accountId":"0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5"})",
       ProxDecodeError::kWrongType},
      {R"({"op":"proxTake","accountId":"0f8e3b2a1c4d-4e5f-8a9b-0c1d2e3f4a5b"})",
       ProxDecodeError::kWrongType},
      {R"({"op":"proxTake","accountId":" 0f8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b"})",
       ProxDecodeError::kWrongType},
      {R"({"op":"proxTake","accountId":"0g8e3b2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b"})",
       ProxDecodeError::kWrongType},
      {R"({"op":"proxTake","accountId":1})", ProxDecodeError::kWrongType},
      {R"({"op":"proxTake","accountid":)" + id + "}", ProxDecodeError::kUnknownMember},
      {R"({"op":"proxTake","accountId":)" + id + R"(,"pcName":"x"})",
       ProxDecodeError::kUnknownMember},
      {R"(["proxTake",)" + id + R"(,null])", ProxDecodeError::kTooManyElements},
  };
  for (const auto& c : refused) {
    const auto request = decode(c.body);
    ASSERT_FALSE(request.has_value()) << c.body;
    EXPECT_EQ(request.error(), c.error) << c.body;
  }
}

// An absent or null pcName both give none, while an empty string stays an engaged empty name.
TEST(ProxRequest, PairStartNameIsOptionalText) {
  const std::string id = "\"" + std::string(kUuidText) + "\"";
  auto r = decoded_as<ProxPairStart>(R"({"op":"proxPairStart","accountId":)" + id + "}");
  EXPECT_EQ(r.account_id, the_uuid());
  EXPECT_EQ(r.pc_name, std::nullopt);
  r = decoded_as<ProxPairStart>(R"({"op":"proxPairStart","accountId":)" + id +
                                R"(,"pcName":null})");
  EXPECT_EQ(r.pc_name, std::nullopt);
  r = decoded_as<ProxPairStart>(R"({"op":"proxPairStart","pcName":"","accountId":)" + id + "}");
  EXPECT_EQ(r.pc_name, std::optional<std::string>(""));
  r = decoded_as<ProxPairStart>(R"(["proxPairStart",)" + id + R"(,"Desk\tPC \u00e9"])");
  EXPECT_EQ(r.pc_name, std::optional<std::string>("Desk\tPC \xC3\xA9"));
  EXPECT_EQ(decode(R"(["proxPairStart"])").error(), ProxDecodeError::kMissingField);
  EXPECT_EQ(decode(R"({"op":"proxPairStart","accountId":)" + id + R"(,"pcName":5})").error(),
            ProxDecodeError::kWrongType);
}

// timeout_secs has three states. It is an empty outer optional when the member is missing, an
// engaged outer holding none when it is null in either form, and a value otherwise.
TEST(ProxRequest, SetTellsAnAbsentTimeoutFromANullOne) {
  ProxSet r = decoded_as<ProxSet>(R"({"op":"proxSet"})");
  EXPECT_EQ(r.timeout_secs, std::nullopt);
  EXPECT_EQ(r.margin_db, std::nullopt);
  EXPECT_EQ(r.unlock_app, std::nullopt);
  EXPECT_EQ(r.unlock_extension, std::nullopt);

  r = decoded_as<ProxSet>(R"({"op":"proxSet","timeoutSecs":null})");
  ASSERT_TRUE(r.timeout_secs.has_value());
  EXPECT_EQ(*r.timeout_secs, std::nullopt);
  r = decoded_as<ProxSet>(R"(["proxSet",null])");
  ASSERT_TRUE(r.timeout_secs.has_value());
  EXPECT_EQ(*r.timeout_secs, std::nullopt);

  // A null marginDb is plain none and leaves timeout_secs absent.
  r = decoded_as<ProxSet>(R"({"op":"proxSet","marginDb":null})");
  EXPECT_EQ(r.timeout_secs, std::nullopt);
  EXPECT_EQ(r.margin_db, std::nullopt);

  // The upper bounds 4294967295 and 255 are accepted exactly.
  r = decoded_as<ProxSet>(R"(["proxSet",4294967295,255,false,true])");
  EXPECT_EQ(r.timeout_secs, std::optional<std::optional<std::uint32_t>>(4294967295u));
  EXPECT_EQ(r.margin_db, std::optional<std::uint8_t>(255));
  EXPECT_EQ(r.unlock_app, std::optional<bool>(false));
  EXPECT_EQ(r.unlock_extension, std::optional<bool>(true));

  // A shorter array leaves trailing fields absent, here unlockExtension, while the two nulls only
  // clear their own fields.
  r = decoded_as<ProxSet>(R"(["proxSet",null,null,true])");
  EXPECT_EQ(r.unlock_app, std::optional<bool>(true));
  EXPECT_EQ(r.unlock_extension, std::nullopt);
}

// Each case is a single proxSet member. Every refused value, whether too large, negative,
// fractional, exponent-written, quoted or of another type, must fail with kWrongType.
TEST(ProxRequest, NumbersAreIntegersWithinTheirRange) {
  const struct {
    std::string_view member;
    std::string_view value;
    bool accepted;
  } cases[] = {
      {"marginDb", "0", true},
      {"marginDb", "255", true},
      {"marginDb", "256", false},
      {"marginDb", "-1", false},
      {"marginDb", "20.5", false},
      {"marginDb", "2e1", false},
      {"marginDb", "\"20\"", false},
      {"marginDb", "-0", false},
      {"marginDb", "true", false},
      {"timeoutSecs", "4294967295", true},
      {"timeoutSecs", "4294967296", false},
      {"timeoutSecs", "30.0", false},
      {"timeoutSecs", "3e1", false},
      {"timeoutSecs", "18446744073709551616", false},
      {"timeoutSecs", "-30", false},
      {"unlockApp", "1", false},
      {"unlockApp", "\"true\"", false},
      {"unlockExtension", "null", true},
  };
  for (const auto& c : cases) {
    const std::string body =
        R"({"op":"proxSet",")" + std::string(c.member) + "\":" + std::string(c.value) + "}";
    const auto request = decode(body);
    EXPECT_EQ(request.has_value(), c.accepted) << body;
    // The error kind is checked only when a refused case really failed. An unexpected success was
    // already reported above.
    if (!c.accepted && !request) {
      EXPECT_EQ(request.error(), ProxDecodeError::kWrongType) << body;
    }
  }
  // Repeats are refused even when the later value, or both values, are null.
  EXPECT_EQ(decode(R"({"op":"proxSet","marginDb":1,"marginDb":null})").error(),
            ProxDecodeError::kRepeatedMember);
  EXPECT_EQ(decode(R"({"op":"proxSet","timeoutSecs":null,"timeoutSecs":null})").error(),
            ProxDecodeError::kRepeatedMember);
  // Five values for proxSet's four fields.
  EXPECT_EQ(decode(R"(["proxSet",1,2,true,false,null])").error(),
            ProxDecodeError::kTooManyElements);
}

// proximity, keepAwake and timeoutSecs must be present and non-null. unlockLimitSecs alone may be
// left out.
TEST(ProxRequest, PoliciesNeedTheirThreeRequiredFields) {
  const auto r = decoded_as<ProxPolicies>(
      R"({"op":"proxPolicies","proximity":true,"keepAwake":false,"timeoutSecs":60})");
  EXPECT_TRUE(r.proximity);
  EXPECT_FALSE(r.keep_awake);
  EXPECT_EQ(r.timeout_secs, 60u);
  EXPECT_EQ(r.unlock_limit_secs, std::nullopt);
  const auto a = decoded_as<ProxPolicies>(R"(["proxPolicies",false,true,0,86400])");
  EXPECT_FALSE(a.proximity);
  EXPECT_TRUE(a.keep_awake);
  EXPECT_EQ(a.unlock_limit_secs, std::optional<std::uint32_t>(86400));

  const struct {
    std::string_view body;
    ProxDecodeError error;
  } refused[] = {
      {R"({"op":"proxPolicies","proximity":true,"keepAwake":false})",
       ProxDecodeError::kMissingField},
      {R"({"op":"proxPolicies","proximity":true,"keepAwake":false,"timeoutSecs":null})",
       ProxDecodeError::kWrongType},
      {R"({"op":"proxPolicies","proximity":null,"keepAwake":false,"timeoutSecs":1})",
       ProxDecodeError::kWrongType},
      {R"(["proxPolicies",true,true])", ProxDecodeError::kMissingField},
      {R"(["proxPolicies",true,true,1,2,3])", ProxDecodeError::kTooManyElements},
  };
  // A null required field gives kWrongType, not kMissingField, because the member did appear.
  for (const auto& c : refused) EXPECT_EQ(decode(c.body).error(), c.error) << c.body;
}

// idle defaults to false when absent but refuses null. fullUnlockAt takes the whole signed 64-bit
// range.
TEST(ProxRequest, VaultStateDefaultsIdleToFalseAndRefusesItNull) {
  auto r = decoded_as<ProxVaultState>(R"({"op":"proxVaultState","unlocked":false})");
  EXPECT_FALSE(r.unlocked);
  EXPECT_EQ(r.full_unlock_at, std::nullopt);
  EXPECT_FALSE(r.idle);
  r = decoded_as<ProxVaultState>(R"({"op":"proxVaultState","unlocked":true,"fullUnlockAt":-5})");
  EXPECT_EQ(r.full_unlock_at, std::optional<std::int64_t>(-5));
  r = decoded_as<ProxVaultState>(R"(["proxVaultState",true])");
  EXPECT_TRUE(r.unlocked);
  EXPECT_EQ(r.full_unlock_at, std::nullopt);
  EXPECT_FALSE(r.idle);
  // INT64_MIN arrives through the negative-number path, and INT64_MAX below it through the
  // unsigned one.
  r = decoded_as<ProxVaultState>(R"(["proxVaultState",false,-9223372036854775808,true])");
  EXPECT_EQ(r.full_unlock_at, std::optional<std::int64_t>(INT64_MIN));
  EXPECT_TRUE(r.idle);
  r = decoded_as<ProxVaultState>(
      R"({"op":"proxVaultState","unlocked":false,"fullUnlockAt":9223372036854775807})");
  EXPECT_EQ(r.full_unlock_at, std::optional<std::int64_t>(INT64_MAX));

  // All give kWrongType: a null idle in either form, a number for unlocked, values one past either
  // end of the int64 range, a fraction and a quoted number.
  for (const std::string_view body : {
           R"({"op":"proxVaultState","unlocked":false,"idle":null})",
           R"({"op":"proxVaultState","unlocked":1})",
           R"({"op":"proxVaultState","unlocked":true,"fullUnlockAt":9223372036854775808})",
           R"({"op":"proxVaultState","unlocked":true,"fullUnlockAt":-9223372036854775809})",
           R"({"op":"proxVaultState","unlocked":true,"fullUnlockAt":1.5})",
           R"({"op":"proxVaultState","unlocked":true,"fullUnlockAt":"5"})",
           R"(["proxVaultState",true,null,null])",
       }) {
    EXPECT_EQ(decode(body).error(), ProxDecodeError::kWrongType) << body;
  }
  EXPECT_EQ(decode(R"({"op":"proxVaultState"})").error(), ProxDecodeError::kMissingField);
  // unlocked is the only required field here, so a body giving only idle still fails.
  EXPECT_EQ(decode(R"({"op":"proxVaultState","idle":true})").error(),
            ProxDecodeError::kMissingField);
}

}  // namespace
}  // namespace pelmoran::prox_page

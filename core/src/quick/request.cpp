/*
 * Decodes one quick-unlock request from JSON into a QuickRequest. RequestEvents receives the
 * scanner's events, takes the "op" string wherever it stands and collects every other member as a
 * name and value. decode_quick_request then matches each member against the op's field table and
 * builds the request. It rejects unknown, repeated or wrongly typed fields and missing required
 * texts. build moves the checked values into the op's request struct. lane_of_op reads the same op
 * table. String values stay in SecretString throughout.
 */
#include "quick/request.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace pelmoran::quick {
namespace {

// Each enumerator's value indexes both kFieldNames and the Fields slots, so the order here and the
// order of the names must stay aligned.
enum class Field : std::uint8_t {
  kAccountId,
  kSecret,
  kVerifier,
  kLimitSecs,
  kFullUnlockAt,
  kTenantId,
  kRefreshToken,
  kRestart,
  kWantToken,
  kHelloSecret,
  kRestartOnly,
};
// Must equal the number of Field enumerators; the name table and the Fields array are sized by it.
constexpr std::size_t kFieldCount = 11;

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "accountId",    "secret",  "verifier",  "limitSecs",   "fullUnlockAt", "tenantId",
    "refreshToken", "restart", "wantToken", "helloSecret", "restartOnly",
};

// kText is required and rejects null; each optional kind also accepts null or absence.
enum class Kind : std::uint8_t { kText, kOptionalText, kOptionalUnsigned, kOptionalBool };

struct FieldSpec {
  Field field;
  Kind kind;
};

enum class Op : std::uint8_t {
  kHello,
  kAbout,
  kPeek,
  kKeep,
  kToken,
  kTake,
  kHelloKeep,
  kHelloTake,
  kHelloForget,
  kForget,
};

constexpr std::array<FieldSpec, 8> kKeepFields = {{
    {Field::kAccountId, Kind::kText},
    {Field::kSecret, Kind::kText},
    {Field::kVerifier, Kind::kText},
    {Field::kLimitSecs, Kind::kOptionalUnsigned},
    {Field::kFullUnlockAt, Kind::kOptionalUnsigned},
    {Field::kTenantId, Kind::kOptionalText},
    {Field::kRefreshToken, Kind::kOptionalText},
    {Field::kRestart, Kind::kOptionalBool},
}};
constexpr std::array<FieldSpec, 2> kTokenFields = {{
    {Field::kAccountId, Kind::kText},
    {Field::kRefreshToken, Kind::kText},
}};
constexpr std::array<FieldSpec, 4> kTakeFields = {{
    {Field::kAccountId, Kind::kText},
    {Field::kVerifier, Kind::kText},
    {Field::kLimitSecs, Kind::kOptionalUnsigned},
    {Field::kWantToken, Kind::kOptionalBool},
}};
constexpr std::array<FieldSpec, 3> kHelloKeepFields = {{
    {Field::kAccountId, Kind::kText},
    {Field::kHelloSecret, Kind::kText},
    {Field::kRefreshToken, Kind::kText},
}};
constexpr std::array<FieldSpec, 2> kHelloTakeFields = {{
    {Field::kAccountId, Kind::kText},
    {Field::kLimitSecs, Kind::kOptionalUnsigned},
}};
constexpr std::array<FieldSpec, 1> kHelloForgetFields = {{
    {Field::kAccountId, Kind::kText},
}};
// Both fields are optional, so a bare {"op":"forget"} decodes.
constexpr std::array<FieldSpec, 2> kForgetFields = {{
    {Field::kAccountId, Kind::kOptionalText},
    {Field::kRestartOnly, Kind::kOptionalBool},
}};

struct OpSpec {
  std::string_view name;
  Op op;
  std::span<const FieldSpec> fields;
  Lane lane;
};

// Names are matched exactly. hello, about and peek have no fields, so any member besides "op"
// makes them fail as an unknown field.
constexpr std::array<OpSpec, 10> kOps = {{
    {"hello", Op::kHello, {}, Lane::kAtOnce},
    {"about", Op::kAbout, {}, Lane::kOwnThread},
    {"peek", Op::kPeek, {}, Lane::kOwnThread},
    {"keep", Op::kKeep, kKeepFields, Lane::kInOrder},
    {"token", Op::kToken, kTokenFields, Lane::kInOrder},
    {"take", Op::kTake, kTakeFields, Lane::kOwnThread},
    {"helloKeep", Op::kHelloKeep, kHelloKeepFields, Lane::kHello},
    {"helloTake", Op::kHelloTake, kHelloTakeFields, Lane::kHello},
    {"helloForget", Op::kHelloForget, kHelloForgetFields, Lane::kInOrder},
    {"forget", Op::kForget, kForgetFields, Lane::kInOrder},
}};

// OtherNumber stands for any number that is not an unsigned 64-bit value, such as a negative, a
// fraction or an overflow. No kind accepts it, so such a value fails as the wrong type.
struct Null {};
struct OtherNumber {};
using Value = std::variant<Null, bool, std::uint64_t, OtherNumber, secret::SecretString>;

struct Member {
  secret::SecretString name;
  Value value;
};

DecodeFailure failure(std::string description) { return DecodeFailure{std::move(description)}; }

// Lossy conversion keeps the error text valid UTF-8 even when a field name is not.
std::string quoted(std::string_view name) { return "\"" + text::utf8_lossy(name) + "\""; }

// Gathers the op and, since "op" may stand anywhere, every other member until the object
// closes. No field takes an array or an object, so any nesting fails at once.
class RequestEvents final : public json::JsonEvents {
 public:
  bool null_value() override { return put(Null{}); }
  bool boolean(bool value) override { return put(value); }
  bool unsigned_number(std::uint64_t value) override { return put(value); }
  bool other_number(std::string_view) override { return put(OtherNumber{}); }
  // The string right after the "op" key names the op; any other string is a member value.
  bool string(secret::SecretString&& value) override {
    if (!expecting_op_) return put(std::move(value));
    expecting_op_ = false;
    for (const OpSpec& spec : kOps) {
      if (spec.name == value.view()) {
        op = &spec;
        return true;
      }
    }
    return fail("unknown op");
  }
  // Only the top-level object may open; any later object is a nested value and fails.
  bool start_object() override {
    if (opened_) return fail("a member holds an object");
    opened_ = true;
    return true;
  }
  // Other keys are pushed with a Null placeholder that put then overwrites. A repeated key is
  // pushed twice and caught during matching.
  bool key(secret::SecretString&& name) override {
    if (name.view() == "op") {
      if (op_named_) return fail("\"op\" given twice");
      op_named_ = true;
      expecting_op_ = true;
      return true;
    }
    members.push_back({std::move(name), Null{}});
    return true;
  }
  bool end_object() override { return true; }
  // An array before any object means the top level is not an object.
  bool start_array() override {
    return fail(opened_ ? "a member holds an array" : "not an object");
  }
  bool end_array() override { return true; }

  const OpSpec* op = nullptr;
  std::vector<Member> members;
  std::optional<DecodeFailure> error;

 private:
  bool put(Value&& value) {
    // A scalar at the top level arrives before any object has opened.
    if (!opened_) return fail("not an object");
    if (expecting_op_) return fail("\"op\" is not a string");
    members.back().value = std::move(value);
    return true;
  }
  bool fail(std::string description) {
    error = failure(std::move(description));
    return false;
  }

  bool opened_ = false;
  bool op_named_ = false;
  bool expecting_op_ = false;
};

// helloForget goes through match_account_id_field, so an unknown name gets the message naming
// "accountId". Every other op searches its field table.
std::expected<const FieldSpec*, DecodeFailure> field_of(const OpSpec& op, std::string_view name) {
  if (op.op == Op::kHelloForget) {
    const auto matched = match_account_id_field(name);
    if (!matched) return std::unexpected(matched.error());
    return &op.fields.front();
  }
  for (const FieldSpec& spec : op.fields) {
    if (kFieldNames[static_cast<std::size_t>(spec.field)] == name) return &spec;
  }
  return std::unexpected(failure("unknown field " + quoted(name) + " for op " + quoted(op.name)));
}

bool fits(Kind kind, const Value& value) {
  // Null fits every kind except required text, so "restart":null decodes as an absent flag.
  if (std::holds_alternative<Null>(value)) return kind != Kind::kText;
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return std::holds_alternative<secret::SecretString>(value);
    case Kind::kOptionalUnsigned:
      return std::holds_alternative<std::uint64_t>(value);
    case Kind::kOptionalBool:
      return std::holds_alternative<bool>(value);
  }
  // Reached only if kind holds a value outside the enumerators.
  return false;
}

// The op's fields by position, each either absent or holding a value that fits its kind.
class Fields {
 public:
  // Used only for required fields, which decode checked are present and hold text before calling
  // build.
  secret::SecretString text(Field field) {
    return std::get<secret::SecretString>(std::move(*slot(field)));
  }
  std::optional<secret::SecretString> optional_text(Field field) {
    auto& value = slot(field);
    if (!value || std::holds_alternative<Null>(*value)) return std::nullopt;
    return std::get<secret::SecretString>(std::move(*value));
  }
  template <class T>
  std::optional<T> optional(Field field) {
    const auto& value = slot(field);
    if (!value || std::holds_alternative<Null>(*value)) return std::nullopt;
    // The value is copied; for numbers and bools it is a plain value.
    return std::get<T>(*value);
  }
  std::optional<Value>& slot(Field field) { return values_[static_cast<std::size_t>(field)]; }

 private:
  std::array<std::optional<Value>, kFieldCount> values_;
};

// Each field is read at most once, so moving strings out of their slots is safe.
QuickRequest build(Op op, Fields& f) {
  switch (op) {
    case Op::kHello:
      return HelloRequest{};
    case Op::kAbout:
      return AboutRequest{};
    case Op::kPeek:
      return PeekRequest{};
    case Op::kKeep:
      return KeepRequest{
          f.text(Field::kAccountId),
          f.text(Field::kSecret),
          f.text(Field::kVerifier),
          f.optional<std::uint64_t>(Field::kLimitSecs),
          f.optional<std::uint64_t>(Field::kFullUnlockAt),
          f.optional_text(Field::kTenantId),
          f.optional_text(Field::kRefreshToken),
          f.optional<bool>(Field::kRestart),
      };
    case Op::kToken:
      return TokenRequest{f.text(Field::kAccountId), f.text(Field::kRefreshToken)};
    case Op::kTake:
      return TakeRequest{
          f.text(Field::kAccountId),
          f.text(Field::kVerifier),
          f.optional<std::uint64_t>(Field::kLimitSecs),
          f.optional<bool>(Field::kWantToken),
      };
    case Op::kHelloKeep:
      return HelloKeepRequest{f.text(Field::kAccountId), f.text(Field::kHelloSecret),
                              f.text(Field::kRefreshToken)};
    case Op::kHelloTake:
      return HelloTakeRequest{f.text(Field::kAccountId),
                              f.optional<std::uint64_t>(Field::kLimitSecs)};
    case Op::kHelloForget:
      return HelloForgetRequest{f.text(Field::kAccountId)};
    case Op::kForget:
      return ForgetRequest{f.optional_text(Field::kAccountId),
                           f.optional<bool>(Field::kRestartOnly)};
  }
  // Reached only if op holds a value outside the enumerators.
  return HelloRequest{};
}

}  // namespace

// An op name not in the table falls to kAtOnce.
Lane lane_of_op(std::string_view op) {
  for (const OpSpec& spec : kOps) {
    if (spec.name == op) return spec.lane;
  }
  return Lane::kAtOnce;
}

std::expected<AccountIdField, DecodeFailure> match_account_id_field(std::string_view name) {
  if (name == "accountId") return AccountIdField::kAccountId;
  return std::unexpected(failure("unknown field " + quoted(name) + ", expected \"accountId\""));
}

std::expected<QuickRequest, DecodeFailure> decode_quick_request(json::JsonScanner& scanner) {
  RequestEvents events;
  if (!scanner.read_value(events)) {
    // A rejection raised by a handler keeps its own description; otherwise the scanner found the
    // text malformed.
    return std::unexpected(events.error.value_or(failure("malformed JSON")));
  }
  if (events.op == nullptr) return std::unexpected(failure("no \"op\""));
  const OpSpec& op = *events.op;
  Fields fields;
  for (Member& member : events.members) {
    const auto spec = field_of(op, member.name.view());
    if (!spec) return std::unexpected(spec.error());
    auto& slot = fields.slot((*spec)->field);
    // An already filled slot means the field was given twice, for example "secret" appearing twice
    // in one keep.
    if (slot) return std::unexpected(failure("field " + quoted(member.name.view()) + " twice"));
    if (!fits((*spec)->kind, member.value)) {
      return std::unexpected(failure("field " + quoted(member.name.view()) + " of wrong type"));
    }
    slot = std::move(member.value);
  }
  // Required texts are checked only after every member is placed, since members may come in any
  // order.
  for (const FieldSpec& spec : op.fields) {
    if (spec.kind == Kind::kText && !fields.slot(spec.field)) {
      return std::unexpected(
          failure("missing field " + quoted(kFieldNames[static_cast<std::size_t>(spec.field)])));
    }
  }
  return build(op.op, fields);
}

}  // namespace pelmoran::quick

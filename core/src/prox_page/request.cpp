/*
 * Turns one JSON value into a ProxRequest in three stages. RequestEvents takes the scanner's
 * events and records the op index and each other member's raw scalar, with its key in object form,
 * refusing nested containers and misplaced op text as it goes. decode_prox_request then places
 * each raw value at its field's position, by key or by array order, and converts it by the field's
 * Kind into a slot. It also checks that every required slot is set. build then reads the slots
 * into the op's struct, relying on the earlier checks for each slot's type.
 */
#include "prox_page/request.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quick/request.hpp"

namespace pelmoran::prox_page {
namespace {

// Decides which raw values a field accepts and whether it must appear. Only kUuid, kBool and kU32
// are required. The kOptional kinds and kThreeStateU32 accept null as none, while the others
// refuse null.
enum class Kind : std::uint8_t {
  kUuid,
  kBool,
  kU32,
  kOptionalText,
  kOptionalU8,
  kOptionalU32,
  kOptionalI64,
  kOptionalBool,
  kThreeStateU32,     // absent, null or a u32
  kBoolDefaultFalse,  // absent gives false, null is refused
};

struct FieldSpec {
  std::string_view key;
  Kind kind;
};

bool is_required(Kind kind) {
  return kind == Kind::kUuid || kind == Kind::kBool || kind == Kind::kU32;
}

// A table's order is both the array-form element order and the Slots index that build reads as
// f[n]. Reordering an entry changes both at once.
constexpr std::array<FieldSpec, 2> kPairStartFields = {{
    {"accountId", Kind::kUuid},
    {"pcName", Kind::kOptionalText},
}};
constexpr std::array<FieldSpec, 4> kSetFields = {{
    {"timeoutSecs", Kind::kThreeStateU32},
    {"marginDb", Kind::kOptionalU8},
    {"unlockApp", Kind::kOptionalBool},
    {"unlockExtension", Kind::kOptionalBool},
}};
constexpr std::array<FieldSpec, 4> kPoliciesFields = {{
    {"proximity", Kind::kBool},
    {"keepAwake", Kind::kBool},
    {"timeoutSecs", Kind::kU32},
    {"unlockLimitSecs", Kind::kOptionalU32},
}};
constexpr std::array<FieldSpec, 3> kVaultStateFields = {{
    {"unlocked", Kind::kBool},
    {"fullUnlockAt", Kind::kOptionalI64},
    {"idle", Kind::kBoolDefaultFalse},
}};
constexpr std::array<FieldSpec, 1> kTakeFields = {{
    {"accountId", Kind::kUuid},
}};
// Slots has this many entries and is indexed by field position, so it must not be smaller than any
// field table.
constexpr std::size_t kMostFields = 4;

struct OpSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// By op index, the order of the ProxRequest alternatives.
constexpr std::array<OpSpec, std::variant_size_v<ProxRequest>> kOps = {{
    {"proxStatus", {}},
    {"proxPairStart", kPairStartFields},
    {"proxPairStep", {}},
    {"proxPairConfirm", {}},
    {"proxPairCancel", {}},
    {"proxUnpair", {}},
    {"proxSignedOut", {}},
    {"proxSet", kSetFields},
    {"proxRemeasure", {}},
    {"proxPolicies", kPoliciesFields},
    {"proxVaultState", kVaultStateFields},
    {"proxTake", kTakeFields},
    {"proxEventsTake", {}},
}};
// Position of "proxTake" in kOps and of ProxTake in the variant; field_of and build single it out
// by this index.
constexpr std::size_t kTakeIndex = 11;

// A scalar as the scanner gave it; the field's kind decides what it may be.
struct Null {};
struct SignedNumber {
  std::int64_t value;
};
struct OtherNumber {};  // a fraction, an exponent, or an integer beyond 64 bits
using Raw = std::variant<Null, bool, std::uint64_t, SignedNumber, OtherNumber, std::string>;

// A number written as "-" and digits, no fraction or exponent, within the signed 64-bit range.
Raw signed_number(std::string_view text) {
  // A lone "-" or anything that does not start with a minus stays OtherNumber.
  if (text.size() < 2 || text[0] != '-') return OtherNumber{};
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return OtherNumber{};
  }
  std::int64_t value = 0;
  // For "-9223372036854775809" from_chars reports out of range, so that text becomes OtherNumber,
  // while "-9223372036854775808" fits. "-0" gives SignedNumber 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return OtherNumber{};
  return SignedNumber{value};
}

// Gathers the op and, in body order, the other members (object form) or elements (array form).
// No field takes an array or an object, so any nested one refuses the body at once.
class RequestEvents final : public json::JsonEvents {
 public:
  // Each scalar goes through put. put refuses a scalar before any container is open, as with a
  // bare top-level value (kNotRequest), and one standing where the op text belongs (kBadOp).
  bool null_value() override { return put(Null{}); }
  bool boolean(bool value) override { return put(value); }
  bool unsigned_number(std::uint64_t value) override { return put(value); }
  bool other_number(std::string_view text) override { return put(signed_number(text)); }
  bool string(secret::SecretString&& value) override {
    if (!expecting_op_) return put(std::string(value.view()));
    expecting_op_ = false;
    // The match is exact and case sensitive, so "proxstatus" or a trailing space gives kBadOp. The
    // index found is also the ProxRequest alternative's index.
    for (std::size_t i = 0; i < kOps.size(); ++i) {
      if (kOps[i].name == value.view()) {
        op = i;
        return true;
      }
    }
    return fail(ProxDecodeError::kBadOp);
  }
  bool start_object() override { return open(/*array=*/false); }
  bool key(secret::SecretString&& name) override {
    if (name.view() == "op") {
      if (op_named_) return fail(ProxDecodeError::kBadOp);
      op_named_ = true;
      expecting_op_ = true;
      return true;
    }
    // keys and values grow together for every member but "op", so keys[m] names values[m]. The
    // op's own string never enters values.
    keys.emplace_back(name.view());
    return true;
  }
  bool end_object() override { return true; }
  bool start_array() override { return open(/*array=*/true); }
  bool end_array() override {
    // Only "[]" reaches here with nothing recorded, because "[1]" and "[null]" already failed in
    // put. An array holding just its op is accepted.
    if (values.empty() && !op) return fail(ProxDecodeError::kBadOp);  // []
    return true;
  }

  std::optional<std::size_t> op;
  bool array_form = false;
  std::vector<std::string> keys;  // object form: one per value, in body order
  std::vector<Raw> values;
  std::optional<ProxDecodeError> error;

 private:
  // A second container can only be nested, and no field takes one. This gives kWrongType both for
  // an array element and for a member value such as "op":["proxStatus"].
  bool open(bool array) {
    if (opened_) return fail(ProxDecodeError::kWrongType);
    opened_ = true;
    array_form = array;
    expecting_op_ = array;  // the array's first element names the op
    return true;
  }
  bool put(Raw&& value) {
    if (!opened_) return fail(ProxDecodeError::kNotRequest);
    if (expecting_op_) return fail(ProxDecodeError::kBadOp);
    values.push_back(std::move(value));
    return true;
  }
  // Keeps the first reason only and returns false, which makes read_value fail so that
  // decode_prox_request can report this reason.
  bool fail(ProxDecodeError e) {
    if (!error) error = e;
    return false;
  }

  bool opened_ = false;
  bool op_named_ = false;
  bool expecting_op_ = false;
};

// A converted field value: none, or the one type that the field's kind allows.
using Value =
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, std::string, codec::Uuid>;

// Gives an empty Value for null where the kind allows it, else the one alternative its kind maps
// to. Raw is taken by non-const reference so text can be moved out rather than copied.
std::expected<Value, ProxDecodeError> convert(Kind kind, Raw& raw) {
  const auto wrong = std::unexpected(ProxDecodeError::kWrongType);
  const bool null = std::holds_alternative<Null>(raw);
  switch (kind) {
    case Kind::kOptionalText:
    case Kind::kOptionalU8:
    case Kind::kOptionalU32:
    case Kind::kOptionalI64:
    case Kind::kOptionalBool:
    case Kind::kThreeStateU32:
      // A monostate Value still engages the slot. That lets build tell a null timeoutSecs from an
      // absent one, and lets a repeated member be caught even when its first value was null.
      if (null) return Value{};
      break;
    default:
      break;
  }
  switch (kind) {
    case Kind::kUuid: {
      const auto* text = std::get_if<std::string>(&raw);
      if (text == nullptr) return wrong;
      const auto uuid = codec::parse_uuid(*text);
      if (!uuid) return wrong;
      return *uuid;
    }
    case Kind::kBool:
    case Kind::kOptionalBool:
    case Kind::kBoolDefaultFalse:
      if (const auto* b = std::get_if<bool>(&raw)) return *b;
      return wrong;
    case Kind::kU32:
    case Kind::kOptionalU32:
    case Kind::kThreeStateU32:
    case Kind::kOptionalU8: {
      const auto* n = std::get_if<std::uint64_t>(&raw);
      // The limit is 255 for kOptionalU8 and 4294967295 otherwise, so marginDb 256 or timeoutSecs
      // 4294967296 gives kWrongType. A SignedNumber such as -1 fails the get_if.
      const std::uint64_t max = kind == Kind::kOptionalU8
                                    ? std::numeric_limits<std::uint8_t>::max()
                                    : std::numeric_limits<std::uint32_t>::max();
      if (n == nullptr || *n > max) return wrong;
      return *n;
    }
    case Kind::kOptionalI64:
      // Non-negative numbers arrive as uint64 and must not exceed 9223372036854775807. Negative
      // ones were already range-checked by signed_number.
      if (const auto* n = std::get_if<std::uint64_t>(&raw)) {
        if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return wrong;
        return static_cast<std::int64_t>(*n);
      }
      if (const auto* n = std::get_if<SignedNumber>(&raw)) return n->value;
      return wrong;
    case Kind::kOptionalText:
      if (auto* text = std::get_if<std::string>(&raw)) return std::move(*text);
      return wrong;
  }
  return wrong;
}

// The op's fields by position; an unset slot is a field that never appeared.
using Slots = std::array<std::optional<Value>, kMostFields>;

// number and flag give none both for an unset slot and for a null one. Code that needs the
// difference tests the slot itself first, as ProxSet's timeout does.
std::optional<std::uint64_t> number(const std::optional<Value>& slot) {
  if (!slot || !std::holds_alternative<std::uint64_t>(*slot)) return std::nullopt;
  return std::get<std::uint64_t>(*slot);
}
std::optional<bool> flag(const std::optional<Value>& slot) {
  if (!slot || !std::holds_alternative<bool>(*slot)) return std::nullopt;
  return std::get<bool>(*slot);
}
codec::Uuid uuid(const std::optional<Value>& slot) { return std::get<codec::Uuid>(*slot); }

// Every narrowing cast is in range because convert bounded the number. Every dereference of flag,
// number or uuid hits a required field that decode_prox_request checked was set.
ProxRequest build(std::size_t op, Slots& f) {
  switch (op) {
    case 1: {
      ProxPairStart r{uuid(f[0]), std::nullopt};
      if (f[1] && std::holds_alternative<std::string>(*f[1])) {
        r.pc_name = std::move(std::get<std::string>(*f[1]));
      }
      return r;
    }
    case 2:
      return ProxPairStep{};
    case 3:
      return ProxPairConfirm{};
    case 4:
      return ProxPairCancel{};
    case 5:
      return ProxUnpair{};
    case 6:
      return ProxSignedOut{};
    case 7: {
      ProxSet r;
      // Only an unset f[0] leaves timeout_secs empty. A number such as 30 is narrowed after
      // convert capped it at 4294967295.
      if (f[0]) {
        const auto n = number(f[0]);
        // A null member gives an engaged outer value holding none.
        r.timeout_secs = n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n))
                           : std::optional<std::uint32_t>();
      }
      if (const auto n = number(f[1])) r.margin_db = static_cast<std::uint8_t>(*n);
      r.unlock_app = flag(f[2]);
      r.unlock_extension = flag(f[3]);
      return r;
    }
    case 8:
      return ProxRemeasure{};
    case 9: {
      ProxPolicies r{*flag(f[0]), *flag(f[1]), static_cast<std::uint32_t>(*number(f[2])),
                     std::nullopt};
      if (const auto n = number(f[3])) r.unlock_limit_secs = static_cast<std::uint32_t>(*n);
      return r;
    }
    case 10: {
      // An absent idle becomes false through value_or. A null idle never reaches here, since
      // convert refuses it.
      ProxVaultState r{*flag(f[0]), std::nullopt, flag(f[2]).value_or(false)};
      if (f[1] && std::holds_alternative<std::int64_t>(*f[1])) {
        r.full_unlock_at = std::get<std::int64_t>(*f[1]);
      }
      return r;
    }
    case kTakeIndex:
      return ProxTake{uuid(f[0])};
    case 12:
      return ProxEventsTake{};
    default:
      return ProxStatus{};
  }
}

// The field that a member's key names, by its position among the op's fields.
std::expected<std::size_t, ProxDecodeError> field_of(std::size_t op, std::string_view key) {
  if (op == kTakeIndex) {
    // The endpoint's quick-unlock ops with "accountId" alone use the very same matcher.
    if (!quick::match_account_id_field(key)) {
      return std::unexpected(ProxDecodeError::kUnknownMember);
    }
    return 0;
  }
  const auto fields = kOps[op].fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return std::unexpected(ProxDecodeError::kUnknownMember);
}

}  // namespace

std::expected<ProxRequest, ProxDecodeError> decode_prox_request(json::JsonScanner& scanner) {
  RequestEvents events;
  if (!scanner.read_value(events)) {
    // When read_value fails with no recorded reason, such as for bad JSON or a body ending inside
    // the value, the error is kMalformed.
    return std::unexpected(events.error.value_or(ProxDecodeError::kMalformed));
  }
  if (!events.op) return std::unexpected(ProxDecodeError::kBadOp);
  const std::size_t op = *events.op;
  const auto fields = kOps[op].fields;
  Slots slots;

  if (events.array_form) {
    if (events.values.size() > fields.size()) {
      return std::unexpected(ProxDecodeError::kTooManyElements);
    }
    for (std::size_t i = 0; i < events.values.size(); ++i) {
      // Element i goes to field i. Later fields stay unset and then meet the required check, so
      // ["proxPolicies",true,true] leaves timeoutSecs missing.
      auto value = convert(fields[i].kind, events.values[i]);
      if (!value) return std::unexpected(value.error());
      slots[i] = std::move(*value);
    }
  } else {
    for (std::size_t m = 0; m < events.values.size(); ++m) {
      const auto i = field_of(op, events.keys[m]);
      if (!i) return std::unexpected(i.error());
      // This is checked before conversion, so a repeat is refused whatever either value is.
      if (slots[*i]) return std::unexpected(ProxDecodeError::kRepeatedMember);
      auto value = convert(fields[*i].kind, events.values[m]);
      if (!value) return std::unexpected(value.error());
      slots[*i] = std::move(*value);
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (is_required(fields[i].kind) && !slots[i]) {
      return std::unexpected(ProxDecodeError::kMissingField);
    }
  }
  return build(op, slots);
}

// The index always falls within kOps, whose size is the variant's alternative count.
std::string_view prox_op_name(const ProxRequest& request) { return kOps[request.index()].name; }

}  // namespace pelmoran::prox_page

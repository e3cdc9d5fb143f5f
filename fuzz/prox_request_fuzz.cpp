// Any bytes go in. The prox request decoder must agree with a reading of the same rules over the
// general JSON reader's document: the same bodies accepted, with the same fields. And whatever
// it accepts, the answers must take without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/uuid.hpp"
#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "prox_page/request.hpp"

namespace {

using pelmoran::json::Json;
namespace prox = pelmoran::prox_page;

// How a field's value is checked and rendered; kThreeState and kIdle have their own text for a
// missing key, the others render it as none.
enum class Kind { kUuid, kBool, kU32, kText, kU8, kOptU32, kI64, kOptBool, kThreeState, kIdle };
// One expected field: its JSON key, its kind, and whether a body without it is refused.
struct Field {
  const char* key;
  Kind kind;
  bool required;
};
// An op name and its fields. Field order is both the order positional values take in an array body
// and the order of lines in the rendered description.
struct Op {
  const char* name;
  std::vector<Field> fields;
};

const std::vector<Op>& ops() {
  // Built once and never freed; an op with an empty field list takes an object holding op alone or
  // an array holding only the name.
  static const auto* table = new std::vector<Op>{
      {"proxStatus", {}},
      {"proxPairStart", {{"accountId", Kind::kUuid, true}, {"pcName", Kind::kText, false}}},
      {"proxPairStep", {}},
      {"proxPairConfirm", {}},
      {"proxPairCancel", {}},
      {"proxUnpair", {}},
      {"proxSignedOut", {}},
      {"proxSet",
       {{"timeoutSecs", Kind::kThreeState, false},
        {"marginDb", Kind::kU8, false},
        {"unlockApp", Kind::kOptBool, false},
        {"unlockExtension", Kind::kOptBool, false}}},
      {"proxRemeasure", {}},
      {"proxPolicies",
       {{"proximity", Kind::kBool, true},
        {"keepAwake", Kind::kBool, true},
        {"timeoutSecs", Kind::kU32, true},
        {"unlockLimitSecs", Kind::kOptU32, false}}},
      {"proxVaultState",
       {{"unlocked", Kind::kBool, true},
        {"fullUnlockAt", Kind::kI64, false},
        {"idle", Kind::kIdle, false}}},
      {"proxTake", {{"accountId", Kind::kUuid, true}}},
      {"proxEventsTake", {}},
  };
  return *table;
}

// Kinds where a JSON null counts as no value; kUuid, kBool, kU32 and kIdle refuse null outright.
bool optional_kind(Kind kind) {
  return kind == Kind::kText || kind == Kind::kU8 || kind == Kind::kOptU32 || kind == Kind::kI64 ||
         kind == Kind::kOptBool || kind == Kind::kThreeState;
}

// The value as the decoder's description writes it, or nothing when it does not fit.
std::optional<std::string> render(Kind kind, const Json* value) {
  if (value == nullptr) {
    // A missing key renders as the decoded request reports it: absent for the three-state timeout,
    // false for idle, none for the rest.
    if (kind == Kind::kThreeState) return "absent";
    if (kind == Kind::kIdle) return "false";
    return "none";
  }
  if (value->is_null()) {
    if (!optional_kind(kind)) return std::nullopt;
    // Null keeps the three-state timeout apart from a missing one; for the other optional kinds
    // null and missing both render as none.
    return kind == Kind::kThreeState ? "null" : "none";
  }
  switch (kind) {
    case Kind::kUuid: {
      if (!value->is_string()) return std::nullopt;
      const auto uuid = pelmoran::codec::parse_uuid(value->get<std::string>());
      if (!uuid) return std::nullopt;
      return pelmoran::codec::to_string(*uuid);
    }
    case Kind::kBool:
    case Kind::kOptBool:
    case Kind::kIdle:
      if (!value->is_boolean()) return std::nullopt;
      return value->get<bool>() ? "true" : "false";
    case Kind::kU32:
    case Kind::kOptU32:
    case Kind::kThreeState:
    case Kind::kU8: {
      // All four numeric kinds go through as_u64 and are capped at 255 for kU8, otherwise at the
      // u32 maximum: 300 fits timeoutSecs but refuses marginDb.
      const auto n = pelmoran::json::as_u64(*value);
      if (!n || *n > (kind == Kind::kU8 ? 255u : 4294967295u)) return std::nullopt;
      return std::to_string(*n);
    }
    case Kind::kI64: {
      const auto n = pelmoran::json::as_i64(*value);
      if (!n) return std::nullopt;
      return std::to_string(*n);
    }
    case Kind::kText:
      if (!value->is_string()) return std::nullopt;
      return "'" + value->get<std::string>() + "'";
  }
  return std::nullopt;
}

// The op and every field, or nothing for a refused body.
std::optional<std::string> reference(std::string_view body) {
  const auto doc = pelmoran::json::read(body);
  // Objects and arrays are both taken as bodies; in an array the first element is the op name and
  // the rest are field values in table order.
  if (!doc || !(doc->is_object() || doc->is_array())) return std::nullopt;
  const Json* op_value = nullptr;
  if (doc->is_object()) {
    const auto it = doc->find("op");
    if (it != doc->end()) op_value = &*it;
  } else if (!doc->empty()) {
    op_value = &(*doc)[0];
  }
  if (op_value == nullptr || !op_value->is_string()) return std::nullopt;
  const Op* op = nullptr;
  for (const Op& candidate : ops()) {
    // No break: the table's names are distinct, so at most one candidate matches, and an unknown
    // name refuses the body.
    if (op_value->get<std::string>() == candidate.name) op = &candidate;
  }
  if (op == nullptr) return std::nullopt;

  std::vector<const Json*> values(op->fields.size(), nullptr);
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      if (key == "op") continue;
      bool known = false;
      for (std::size_t i = 0; i < op->fields.size(); ++i) {
        if (key == op->fields[i].key) {
          values[i] = &value;
          known = true;
        }
      }
      // A key that is neither op nor one of this op's fields refuses the body.
      if (!known) return std::nullopt;
    }
  } else {
    // The array is not empty here, since element 0 was the op. More values than fields refuses;
    // fewer leaves the last fields missing, so ["proxTake"] fails on its required accountId.
    if (doc->size() - 1 > op->fields.size()) return std::nullopt;
    for (std::size_t i = 1; i < doc->size(); ++i) values[i - 1] = &(*doc)[i];
  }
  std::string out = op->name;
  for (std::size_t i = 0; i < op->fields.size(); ++i) {
    // Every field of the op gets a line in table order, missing optional ones included with their
    // default text.
    if (op->fields[i].required && values[i] == nullptr) return std::nullopt;
    const auto text = render(op->fields[i].kind, values[i]);
    if (!text) return std::nullopt;
    out += "\n" + std::string(op->fields[i].key) + "=" + *text;
  }
  return out;
}

template <class T>
std::string opt(const std::optional<T>& value) {
  if (!value) return "none";
  if constexpr (std::is_same_v<T, bool>) return *value ? "true" : "false";
  if constexpr (std::is_same_v<T, std::string>) return "'" + *value + "'";
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::to_string(static_cast<std::int64_t>(*value));
  }
  return "?";
}
std::string flag(bool value) { return value ? "true" : "false"; }

// Builds the decoded request in the reference's format: the op name from prox_op_name, then each
// field in table order; ops with no fields give the bare name.
std::string describe(const prox::ProxRequest& request) {
  std::string out(prox::prox_op_name(request));
  const auto add = [&out](const char* key, const std::string& value) {
    out += "\n" + std::string(key) + "=" + value;
  };
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, prox::ProxPairStart>) {
          add("accountId", pelmoran::codec::to_string(r.account_id));
          add("pcName", opt(r.pc_name));
        } else if constexpr (std::is_same_v<R, prox::ProxSet>) {
          // An empty outer optional means the key was missing and an empty inner one means null,
          // matching render's absent and null for kThreeState.
          add("timeoutSecs", !r.timeout_secs    ? "absent"
                             : !*r.timeout_secs ? "null"
                                                : std::to_string(**r.timeout_secs));
          add("marginDb", opt(r.margin_db));
          add("unlockApp", opt(r.unlock_app));
          add("unlockExtension", opt(r.unlock_extension));
        } else if constexpr (std::is_same_v<R, prox::ProxPolicies>) {
          add("proximity", flag(r.proximity));
          add("keepAwake", flag(r.keep_awake));
          add("timeoutSecs", std::to_string(r.timeout_secs));
          add("unlockLimitSecs", opt(r.unlock_limit_secs));
        } else if constexpr (std::is_same_v<R, prox::ProxVaultState>) {
          add("unlocked", flag(r.unlocked));
          add("fullUnlockAt", opt(r.full_unlock_at));
          add("idle", flag(r.idle));
        } else if constexpr (std::is_same_v<R, prox::ProxTake>) {
          add("accountId", pelmoran::codec::to_string(r.account_id));
        }
      },
      request);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  pelmoran::json::JsonScanner scanner(body);
  const auto request = prox::decode_prox_request(scanner);
  // A decode counts only when nothing but whitespace follows the value, since the reference is
  // handed the whole body.
  const bool whole = request && scanner.only_whitespace_left();
  const auto expected = reference(body);
  // Acceptance must agree first; then the texts must match exactly, so a field decoded to another
  // value, or dropped, shows up.
  if (whole != expected.has_value()) std::abort();
  if (whole && describe(*request) != *expected) std::abort();
  return 0;
}

// Any bytes go in. The request decoder must agree with a reading of the same rules over the
// general JSON reader's document: the same bodies accepted, with the same fields. A body that
// decodes as a Hello op must be routed as one, and the handler must answer every body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "quick/bridge.hpp"
#include "quick/handler.hpp"
#include "quick/request.hpp"

namespace {

using pelmoran::json::Json;
namespace quick = pelmoran::quick;

// How a field's value is checked: kText must be a string, and every other kind also takes null.
enum class Kind { kText, kOptionalText, kOptionalUnsigned, kOptionalBool };
using Fields = std::map<std::string, std::pair<Kind, bool>>;  // kind, required

const std::map<std::string, Fields>& ops() {
  // Op names and their fields, each mapped to its kind and whether it is required; an op with no
  // fields accepts no key but op.
  static const auto* table = new std::map<std::string, Fields>{
      {"hello", {}},
      {"about", {}},
      {"peek", {}},
      {"keep",
       {{"accountId", {Kind::kText, true}},
        {"secret", {Kind::kText, true}},
        {"verifier", {Kind::kText, true}},
        {"limitSecs", {Kind::kOptionalUnsigned, false}},
        {"fullUnlockAt", {Kind::kOptionalUnsigned, false}},
        {"tenantId", {Kind::kOptionalText, false}},
        {"refreshToken", {Kind::kOptionalText, false}},
        {"restart", {Kind::kOptionalBool, false}}}},
      {"token", {{"accountId", {Kind::kText, true}}, {"refreshToken", {Kind::kText, true}}}},
      {"take",
       {{"accountId", {Kind::kText, true}},
        {"verifier", {Kind::kText, true}},
        {"limitSecs", {Kind::kOptionalUnsigned, false}},
        {"wantToken", {Kind::kOptionalBool, false}}}},
      {"helloKeep",
       {{"accountId", {Kind::kText, true}},
        {"helloSecret", {Kind::kText, true}},
        {"refreshToken", {Kind::kText, true}}}},
      {"helloTake",
       {{"accountId", {Kind::kText, true}}, {"limitSecs", {Kind::kOptionalUnsigned, false}}}},
      {"helloForget", {{"accountId", {Kind::kText, true}}}},
      {"forget",
       {{"accountId", {Kind::kOptionalText, false}},
        {"restartOnly", {Kind::kOptionalBool, false}}}},
  };
  return *table;
}

// Null fits every kind but kText; otherwise text kinds need a string, kOptionalUnsigned an
// unsigned integer and kOptionalBool a boolean, so a limitSecs of -1 or 1.5 refuses the body.
bool fits(Kind kind, const Json& value) {
  if (value.is_null()) return kind != Kind::kText;
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return value.is_string();
    case Kind::kOptionalUnsigned:
      return value.is_number_unsigned();
    case Kind::kOptionalBool:
      return value.is_boolean();
  }
  return false;
}

// The op and its non-null fields as "name=value" lines, or nothing for a refused body.
std::optional<std::string> reference(std::string_view body) {
  const auto doc = pelmoran::json::read(body);
  // Only an object whose op is a string naming a known op gets through; arrays and bare values are
  // refused.
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto op = doc->find("op");
  if (op == doc->end() || !op->is_string()) return std::nullopt;
  const auto spec = ops().find(op->get<std::string>());
  if (spec == ops().end()) return std::nullopt;
  std::string out = spec->first;
  // First pass: each key must belong to the op and fit its kind, or the whole body is refused.
  for (const auto& [name, value] : doc->items()) {
    if (name == "op") continue;
    const auto field = spec->second.find(name);
    if (field == spec->second.end() || !fits(field->second.first, value)) return std::nullopt;
  }
  // Second pass walks the op's fields in the map's sorted name order, the order describe writes
  // in; a missing required field refuses, and a null field adds no line.
  for (const auto& [name, field] : spec->second) {
    const auto value = doc->find(name);
    if (value == doc->end()) {
      if (field.second) return std::nullopt;
      continue;
    }
    if (value->is_null()) continue;
    // Strings are written as they are and other values by dump: limitSecs 30 gives limitSecs=30,
    // restart true gives restart=true.
    out += "\n" + name + "=" + (value->is_string() ? value->get<std::string>() : value->dump());
  }
  return out;
}

template <class T>
void add(std::map<std::string, std::string>& out, const char* name, const T& value) {
  if constexpr (std::is_same_v<T, pelmoran::secret::SecretString>) {
    out[name] = std::string(value.view());
  } else if constexpr (std::is_same_v<T, std::optional<pelmoran::secret::SecretString>>) {
    // An absent optional secret leaves no entry, just as the reference skips missing and null
    // fields.
    if (value) out[name] = std::string(value->view());
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    if (value) out[name] = *value ? "true" : "false";
  } else {
    if (value) out[name] = std::to_string(*value);
  }
}

std::string describe(const quick::QuickRequest& request) {
  // Indexed by the variant's alternative, so this list must follow QuickRequest's order of
  // alternatives.
  static const char* const kNames[] = {"hello", "about",     "peek",      "keep",        "token",
                                       "take",  "helloKeep", "helloTake", "helloForget", "forget"};
  // Collected in a std::map so fields come out sorted by name, as the reference lists them.
  std::map<std::string, std::string> fields;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, quick::KeepRequest>) {
          add(fields, "accountId", r.account_id);
          add(fields, "secret", r.secret);
          add(fields, "verifier", r.verifier);
          add(fields, "limitSecs", r.limit_secs);
          add(fields, "fullUnlockAt", r.full_unlock_at);
          add(fields, "tenantId", r.tenant_id);
          add(fields, "refreshToken", r.refresh_token);
          add(fields, "restart", r.restart);
        } else if constexpr (std::is_same_v<R, quick::TokenRequest>) {
          add(fields, "accountId", r.account_id);
          add(fields, "refreshToken", r.refresh_token);
        } else if constexpr (std::is_same_v<R, quick::TakeRequest>) {
          add(fields, "accountId", r.account_id);
          add(fields, "verifier", r.verifier);
          add(fields, "limitSecs", r.limit_secs);
          add(fields, "wantToken", r.want_token);
        } else if constexpr (std::is_same_v<R, quick::HelloKeepRequest>) {
          add(fields, "accountId", r.account_id);
          add(fields, "helloSecret", r.hello_secret);
          add(fields, "refreshToken", r.refresh_token);
        } else if constexpr (std::is_same_v<R, quick::HelloTakeRequest>) {
          add(fields, "accountId", r.account_id);
          add(fields, "limitSecs", r.limit_secs);
        } else if constexpr (std::is_same_v<R, quick::HelloForgetRequest>) {
          add(fields, "accountId", r.account_id);
        } else if constexpr (std::is_same_v<R, quick::ForgetRequest>) {
          add(fields, "accountId", r.account_id);
          add(fields, "restartOnly", r.restart_only);
        }
      },
      request);
  // The name comes from which alternative was decoded, so a request decoded as the wrong op fails
  // the comparison.
  std::string out = kNames[request.index()];
  for (const auto& [name, value] : fields) out += "\n" + name + "=" + value;
  return out;
}

// Takes every value, so that only the grammar decides.
class AnyValue final : public pelmoran::json::JsonEvents {
 public:
  bool null_value() override { return true; }
  bool boolean(bool) override { return true; }
  bool unsigned_number(std::uint64_t) override { return true; }
  bool other_number(std::string_view) override { return true; }
  bool string(pelmoran::secret::SecretString&&) override { return true; }
  bool start_object() override { return true; }
  bool key(pelmoran::secret::SecretString&&) override { return true; }
  bool end_object() override { return true; }
  bool start_array() override { return true; }
  bool end_array() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Whatever the general reader takes, the scanner takes too (it also takes repeated names and
  // numbers beyond 64 bits or a double's range, which the general reader refuses).
  pelmoran::json::JsonScanner any(body);
  AnyValue events;
  if (pelmoran::json::read(body) && !(any.read_value(events) && any.only_whitespace_left())) {
    std::abort();
  }

  pelmoran::json::JsonScanner scanner(body);
  // A fresh scanner, since the first one has already consumed the body.
  const auto request = quick::decode_quick_request(scanner);
  // A decode counts only when nothing but whitespace follows the value, since the reference is
  // handed the whole body.
  const bool whole = request && scanner.only_whitespace_left();
  const auto expected = reference(body);
  if (whole != expected.has_value()) std::abort();
  if (whole && describe(*request) != *expected) std::abort();

  // Routing is checked for bodies within kMaxBodyBytes: is_hello_op must hold for exactly the
  // HelloKeep and HelloTake requests, and not for helloForget or any other op.
  if (whole && size <= quick::kMaxBodyBytes) {
    const bool hello = std::holds_alternative<quick::HelloKeepRequest>(*request) ||
                       std::holds_alternative<quick::HelloTakeRequest>(*request);
    if (quick::is_hello_op(body) != hello) std::abort();
  }

  // A fresh keeper each run, so no stored state carries from one input to the next.
  quick::Keeper keeper;
  // The clock always answers the same fixed value, so a reply does not depend on when the run
  // happens.
  const quick::QuickContext context{keeper, [] { return std::uint64_t{1'700'000'000}; }, nullptr,
                                    std::nullopt};
  const auto reply = quick::handle_quick_request(context, body);
  // Every body must get 200, 400 or 500.
  if (reply.status != 200 && reply.status != 400 && reply.status != 500) std::abort();
  // A body the decoder does not take whole, or one over kMaxBodyBytes, must get 400.
  if (!(whole && size <= quick::kMaxBodyBytes) && reply.status != 400) std::abort();
  return 0;
}

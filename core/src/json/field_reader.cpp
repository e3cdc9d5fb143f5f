#include "json/field_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <utility>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::json {
namespace {

using secret::SecretString;

constexpr std::size_t kSkip = static_cast<std::size_t>(-1);

// from_chars calls both overflow and underflow out of range; a number too small for a double
// reads as zero (as the general reader has it), one too large has no value to keep.
bool is_too_small(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (const char c : digits)
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // Decimal exponent of the first non-zero digit, relative to the point.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const auto lead = first < point ? static_cast<std::int64_t>(point - first)
                                  : -static_cast<std::int64_t>(first - point - 1);
  return exponent + lead <= 0;
}

// A number the scanner reports as not a plain unsigned integer, as the value to keep: a negative
// integer as signed (so "-0" stays apart from 0), anything with a fraction or an exponent as a
// double. An integer beyond 64 bits or a number beyond a double's range has none.
std::optional<SecretJson> number_value(std::string_view text) {
  const char* const end = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t whole = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), end, whole);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return SecretJson(whole);
  }
  double real = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, real);
  if (ec == std::errc::result_out_of_range && is_too_small(text)) {
    return SecretJson(text.starts_with('-') ? -0.0 : 0.0);
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return SecretJson(real);
}

// Strings and names arrive in wiping buffers straight from the scanner, so a key field read
// before a failure leaves no copy behind.
class FieldReader final : public JsonEvents {
 public:
  FieldReader(std::span<const std::string_view> names, RepeatRule repeats, std::size_t unread)
      : names_(names), repeats_(repeats), unread_(unread) {
    result.values.resize(names.size());
  }

  bool null_value() override { return put(SecretJson(nullptr)); }
  bool boolean(bool value) override { return put(SecretJson(value)); }
  bool unsigned_number(std::uint64_t value) override { return put(SecretJson(value)); }
  bool other_number(std::string_view text) override {
    if (depth_ == 0) return fail(FieldReadError::kNotContainer);
    // A skipped number needs no value, so any size does.
    if (skip_ > 0) return true;
    if (capture_.empty()) {
      const auto slot = take_slot();
      if (!slot) return fail(slot.error());
      if (*slot == kSkip || *slot == unread_) return true;
      auto value = number_value(text);
      if (!value) return fail(FieldReadError::kMalformed);
      result.values[*slot] = std::move(*value);
      return true;
    }
    auto value = number_value(text);
    if (!value) return fail(FieldReadError::kMalformed);
    return put(std::move(*value));
  }
  bool string(SecretString&& value) override { return put(SecretJson(std::move(value))); }

  bool start_object() override { return open(SecretJson::value_t::object); }
  bool start_array() override { return open(SecretJson::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(SecretString&& name) override {
    if (skip_ > 0) return true;
    if (!capture_.empty()) {
      auto& members = capture_.back()->get_ref<SecretJson::object_t&>();
      if (members.find(name) != members.end()) return fail(FieldReadError::kMalformed);
      member_ = &members[std::move(name)];
      return true;
    }
    pending_ = kSkip;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name.view()) pending_ = i;
    }
    if (pending_ != kSkip) {
      if (given_[pending_]) return fail(FieldReadError::kRepeated);
      given_[pending_] = true;
    } else if (repeats_ == RepeatRule::kAnyKey) {
      if (!other_keys_.insert(std::move(name)).second) return fail(FieldReadError::kRepeated);
    }
    return true;
  }

  std::optional<FieldReadError> error;
  ReadFields result;

 private:
  // The field that a value at the record's own level fills, kSkip for one to skip.
  std::expected<std::size_t, FieldReadError> take_slot() {
    if (!result.array_form) return pending_;
    if (result.elements == names_.size()) return std::unexpected(FieldReadError::kTooMany);
    return result.elements++;
  }

  SecretJson* place(SecretJson&& value) {
    SecretJson* parent = capture_.back();
    if (parent->is_array()) {
      auto& items = parent->get_ref<SecretJson::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  // Where a value goes: into the value being captured, into a field's slot, or nowhere.
  std::expected<SecretJson*, FieldReadError> destination(SecretJson&& value) {
    if (!capture_.empty()) return place(std::move(value));
    const auto slot = take_slot();
    if (!slot) return std::unexpected(slot.error());
    if (*slot == kSkip || *slot == unread_) return nullptr;
    result.values[*slot] = std::move(value);
    return &*result.values[*slot];
  }

  bool put(SecretJson&& value) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return fail(FieldReadError::kNotContainer);
    const auto at = destination(std::move(value));
    if (!at) return fail(at.error());
    return true;
  }

  // The scanner itself refuses nesting beyond kMaxDepth, counting every level.
  bool open(SecretJson::value_t type) {
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 1) {
      result.array_form = type == SecretJson::value_t::array;
      given_.assign(names_.size(), false);
      return true;
    }
    const auto at = destination(SecretJson(type));
    if (!at) return fail(at.error());
    if (*at == nullptr) {
      skip_ = 1;
    } else {
      capture_.push_back(*at);
    }
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
    } else if (!capture_.empty()) {
      capture_.pop_back();
    }
    return true;
  }

  bool fail(FieldReadError e) {
    if (!error) error = e;
    return false;
  }

  std::span<const std::string_view> names_;
  RepeatRule repeats_;
  std::size_t unread_;
  std::vector<bool> given_;
  std::set<SecretString> other_keys_;
  std::size_t pending_ = kSkip;
  std::size_t depth_ = 0;  // open arrays and objects, skipped ones included
  std::size_t skip_ = 0;   // open arrays and objects inside a skipped value
  std::vector<SecretJson*> capture_;
  SecretJson* member_ = nullptr;
};

}  // namespace

std::expected<ReadFields, FieldReadError> read_fields(std::string_view text,
                                                      std::span<const std::string_view> names,
                                                      RepeatRule repeats,
                                                      std::optional<std::size_t> unread) {
  static_assert(JsonScanner::kMaxDepth == kMaxDepth);
  FieldReader reader(names, repeats, unread.value_or(kSkip));
  JsonScanner scanner(text);
  if (!scanner.read_value(reader)) {
    return std::unexpected(reader.error.value_or(FieldReadError::kMalformed));
  }
  if (!scanner.only_whitespace_left()) return std::unexpected(FieldReadError::kMalformed);
  return std::move(reader.result);
}

}  // namespace pelmoran::json

/*
 * Reads chosen fields out of a JSON record through nlohmann's SAX interface, without building the
 * whole document. The top-level value must be an object or an array. In an object, members are
 * matched to `names` by key; in an array, elements fill `names` in order. A value that fills a
 * field is captured whole, with nested containers built in place. Any other value is skipped by
 * counting its brackets. The first error raised by any handler stops the parse and becomes the
 * answer, with kMalformed when the parser failed on its own.
 */
#include "ext_unlock/field_reader.hpp"

#include <set>
#include <string>
#include <utility>

#include "json/reader.hpp"

namespace pelmoran::ext_unlock {
namespace {

using json::SecretJson;

// The largest size_t, never a valid index into `names`. It marks a top-level key that matches no
// name, whose value is skipped.
constexpr std::size_t kSkip = static_cast<std::size_t>(-1);

class FieldReader {
 public:
  using string_t = SecretJson::string_t;
  using number_integer_t = SecretJson::number_integer_t;
  using number_unsigned_t = SecretJson::number_unsigned_t;
  using number_float_t = SecretJson::number_float_t;
  using binary_t = SecretJson::binary_t;

  // One empty optional per name. It is sized once here and never resized, so pointers into it stay
  // valid while values are captured.
  FieldReader(std::span<const std::string_view> names, RepeatRule repeats)
      : names_(names), repeats_(repeats) {
    result.values.resize(names.size());
  }

  bool null() { return put(SecretJson(nullptr)); }
  bool boolean(bool value) { return put(SecretJson(value)); }
  bool number_integer(number_integer_t value) { return put(SecretJson(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(SecretJson(value)); }
  // A template because nlohmann's binary readers, compiled in though never used, pass a
  // std::string whatever the document's string type.
  template <class Text>
  bool number_float(number_float_t value, const Text& text) {
    if (skip_ > 0) return true;
    // An integer too long for 64 bits arrives as a double; a kept value must not be rounded.
    if (std::string_view(text).find_first_of(".eE") == std::string_view::npos) {
      return fail(FieldReadError::kMalformed);
    }
    return put(SecretJson(value));
  }
  bool string(string_t& value) { return put(SecretJson(std::move(value))); }
  // JSON text never yields binary values, so one arriving means the input is not what this reader
  // accepts.
  bool binary(binary_t&) { return fail(FieldReadError::kMalformed); }

  bool start_object(std::size_t) { return open(SecretJson::value_t::object); }
  bool start_array(std::size_t) { return open(SecretJson::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skip_ > 0) return true;
    // Inside a captured object, a repeated member name is refused at any depth, whatever the
    // repeat rule.
    if (!capture_.empty()) {
      auto& members = capture_.back()->get_ref<SecretJson::object_t&>();
      if (members.find(name) != members.end()) return fail(FieldReadError::kMalformed);
      member_ = &members[std::move(name)];
      return true;
    }
    // At the top level, the key picks the field for the next value. If `names` lists a name twice,
    // the last match wins.
    pending_ = kSkip;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == std::string_view(name)) pending_ = i;
    }
    if (pending_ != kSkip) {
      // A named field given twice is refused under either repeat rule.
      if (given_[pending_]) return fail(FieldReadError::kRepeated);
      given_[pending_] = true;
    } else if (repeats_ == RepeatRule::kAnyKey) {
      if (!other_keys_.emplace(name.data(), name.size()).second) {
        return fail(FieldReadError::kRepeated);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(FieldReadError::kMalformed);
  }

  std::optional<FieldReadError> error;
  ReadFields result;

 private:
  // The field that a value at the record's own level fills, kSkip for one to skip.
  std::expected<std::size_t, FieldReadError> take_slot() {
    // In array form, elements fill fields by position. With names {"a", "b"}, [1, 2] fills a and
    // b, and a third element answers kTooMany.
    if (!result.array_form) return pending_;
    if (result.elements == names_.size()) return std::unexpected(FieldReadError::kTooMany);
    return result.elements++;
  }

  SecretJson* place(SecretJson&& value) {
    SecretJson* parent = capture_.back();
    // Only the innermost captured container ever grows, so the pointers to outer containers held
    // in capture_ stay valid.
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
    // The value is not wanted. Null tells open() to skip it, and put() drops a scalar.
    if (*slot == kSkip) return nullptr;
    result.values[*slot] = std::move(value);
    return &*result.values[*slot];
  }

  bool put(SecretJson&& value) {
    if (skip_ > 0) return true;
    // A scalar at the top level, such as the whole text being 5, is not a record.
    if (depth_ == 0) return fail(FieldReadError::kNotContainer);
    const auto at = destination(std::move(value));
    if (!at) return fail(at.error());
    return true;
  }

  bool open(SecretJson::value_t type) {
    // The depth limit counts skipped containers too, so a deeply nested unwanted value is refused
    // as well.
    if (depth_ + 1 >= json::kMaxDepth) return fail(FieldReadError::kMalformed);
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    // The top-level container decides the form and resets which fields were given.
    if (depth_ == 1) {
      result.array_form = type == SecretJson::value_t::array;
      given_.assign(names_.size(), false);
      return true;
    }
    // A nested container is created at its destination first, and then becomes the target of the
    // values inside it.
    const auto at = destination(SecretJson(type));
    if (!at) return fail(at.error());
    if (*at == nullptr) {
      skip_ = 1;
    } else {
      capture_.push_back(*at);
    }
    return true;
  }

  // A close at the top level, or one that ends a captured container, pops nothing from the skip
  // count.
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
    // Only the first error is kept; errors raised while the parse unwinds do not replace it.
    // Returning false stops the parse.
    if (!error) error = e;
    return false;
  }

  std::span<const std::string_view> names_;
  RepeatRule repeats_;
  // Which named fields the top-level record has already given.
  std::vector<bool> given_;
  // Unnamed top-level keys seen so far, filled only under kAnyKey.
  std::set<std::string> other_keys_;
  std::size_t pending_ = kSkip;
  std::size_t depth_ = 0;  // open arrays and objects, skipped ones included
  std::size_t skip_ = 0;   // open arrays and objects inside a skipped value
  // Containers being captured, innermost last; empty at the top level and while skipping.
  std::vector<SecretJson*> capture_;
  SecretJson* member_ = nullptr;
};

}  // namespace

std::expected<ReadFields, FieldReadError> read_fields(std::string_view text,
                                                      std::span<const std::string_view> names,
                                                      RepeatRule repeats) {
  // nlohmann skips a byte-order mark and takes a NUL byte for the end of input; strict JSON has
  // neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return std::unexpected(FieldReadError::kMalformed);
  }
  FieldReader reader(names, repeats);
  // The strict flag makes anything after the top-level value an error, and comments are refused.
  const bool ok = SecretJson::sax_parse(text.begin(), text.end(), &reader,
                                        SecretJson::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
  // When the parser fails without a handler having recorded a reason, the answer is kMalformed.
  if (!ok) return std::unexpected(reader.error.value_or(FieldReadError::kMalformed));
  return std::move(reader.result);
}

}  // namespace pelmoran::ext_unlock

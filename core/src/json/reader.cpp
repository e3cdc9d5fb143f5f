#include "json/reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmoran::json {
namespace {

// Builds the document from nlohmann's SAX events and adds the checks that its own DOM parser
// lacks: repeated member names (it keeps the last) and the nesting limit. Integers keep the type
// the lexer gave them: unsigned for a number without a minus sign, signed with one ("-0" too).
template <class J>
class StrictBuilder {
 public:
  using string_t = typename J::string_t;
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using binary_t = typename J::binary_t;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool value) { return put(J(value)); }
  bool number_integer(number_integer_t value) { return put(J(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(J(value)); }
  // A template because nlohmann's binary readers, compiled in though never used here, pass a
  // std::string whatever the document's string type.
  template <class Text>
  bool number_float(number_float_t value, const Text& text) {
    // The lexer falls back to a double when an integer does not fit 64 bits; refuse that
    // rather than hand out a rounded integer.
    if (std::string_view(text).find_first_of(".eE") == std::string_view::npos) {
      return fail(ReadError::kIntegerOutOfRange);
    }
    return put(J(value));
  }
  bool string(string_t& value) { return put(J(std::move(value))); }
  bool binary(binary_t&) { return fail(ReadError::kSyntax); }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = stack_.back()->template get_ref<typename J::object_t&>();
    if (members.find(name) != members.end()) return fail(ReadError::kDuplicateMember);
    member_ = &members[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& cause) {
    // An integer long enough to overflow even a double arrives here (nlohmann's "number
    // overflow", id 406) rather than as a float.
    constexpr int kNumberOverflow = 406;
    const std::string_view digits = std::string_view(token).substr(token.starts_with('-') ? 1 : 0);
    if (cause.id == kNumberOverflow &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      return fail(ReadError::kIntegerOutOfRange);
    }
    return fail(ReadError::kSyntax);
  }

  std::optional<ReadError> error;
  J root;

 private:
  J* place(J&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    J* parent = stack_.back();
    if (parent->is_array()) {
      auto& items = parent->template get_ref<typename J::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool put(J&& value) {
    place(std::move(value));
    return true;
  }

  bool open(typename J::value_t type) {
    if (stack_.size() + 1 >= kMaxDepth) return fail(ReadError::kTooDeep);
    stack_.push_back(place(J(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(ReadError e) {
    if (!error) error = e;
    return false;
  }

  std::vector<J*> stack_;
  J* member_ = nullptr;
};

template <class J>
std::expected<J, ReadError> read_as(std::string_view text) {
  // nlohmann skips a byte-order mark; RFC 8259 text may not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(ReadError::kByteOrderMark);
  // nlohmann's lexer takes a NUL byte for the end of input and would ignore what follows it. No
  // JSON text holds one (inside a string it is a raw control character), so refuse it here.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ReadError::kSyntax);
  StrictBuilder<J> builder;
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(builder.error.value_or(ReadError::kSyntax));
  return std::move(builder.root);
}

}  // namespace

std::string_view to_string(ReadError error) {
  switch (error) {
    case ReadError::kByteOrderMark:
      return "byte-order mark";
    case ReadError::kSyntax:
      return "malformed JSON";
    case ReadError::kDuplicateMember:
      return "repeated member name";
    case ReadError::kTooDeep:
      return "nested too deep";
    case ReadError::kIntegerOutOfRange:
      return "integer out of range";
  }
  return "unknown";
}

std::expected<Json, ReadError> read(std::string_view text) { return read_as<Json>(text); }
std::expected<OrderedJson, ReadError> read_ordered(std::string_view text) {
  return read_as<OrderedJson>(text);
}

}  // namespace pelmoran::json

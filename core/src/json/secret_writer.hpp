#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::json {

enum class WriteError {
  kMisplaced,   // a member name outside an object, or a value where a name belongs
  kIncomplete,  // an open object or array, a name without its value, or no value at all
};

// Writes compact JSON straight into a wiping buffer, with the escaping of `write_compact`. Replies
// that carry a secret go through it: nlohmann's serializer escapes strings through scratch on its
// own stack frame that it never wipes. Nothing else holds the text on the way.
class SecretWriter {
 public:
  SecretWriter& begin_object();
  SecretWriter& end_object();
  SecretWriter& begin_array();
  SecretWriter& end_array();
  SecretWriter& key(std::string_view name);
  SecretWriter& string(std::string_view text);
  SecretWriter& boolean(bool value);
  SecretWriter& null();
  SecretWriter& number(std::int64_t value);
  SecretWriter& number(std::uint64_t value);
  SecretWriter& number(double value);
  // One JSON value exactly as given, for a value copied verbatim from a request; the caller
  // vouches that it is well-formed.
  SecretWriter& raw(std::string_view json_text);

  template <class J>
  SecretWriter& value(const J& value);

  // The text once every object and array is closed; the writer is empty afterwards.
  std::expected<secret::SecretString, WriteError> take();

 private:
  enum class Frame : std::uint8_t { kObjectKey, kObjectValue, kArray };
  bool before_value();
  void after_value();
  void close(Frame frame, char bracket);
  void append_escaped(std::string_view text);

  secret::SecretString out_;
  std::vector<Frame> frames_;
  bool first_ = true;  // no member or element yet in the innermost container
  bool done_ = false;  // a top-level value is complete
  bool failed_ = false;
};

template <class J>
SecretWriter& SecretWriter::value(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) this->key(name).value(member);
      return end_object();
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& element : value) this->value(element);
      return end_array();
    case nlohmann::json::value_t::string: {
      const auto& text = value.template get_ref<const typename J::string_t&>();
      return string(std::string_view(text.data(), text.size()));
    }
    case nlohmann::json::value_t::boolean:
      return boolean(value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return number(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return number(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return number(value.template get<double>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return null();
}

// A whole document in compact form, as `write_compact` writes it, into a wiping buffer.
template <class J>
secret::SecretString write_secret_compact(const J& value) {
  SecretWriter writer;
  writer.value(value);
  auto text = writer.take();
  return text ? std::move(*text) : secret::SecretString();
}

}  // namespace pelmoran::json

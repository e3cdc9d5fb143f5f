#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secret/secret_bytes.hpp"

namespace pelmoran::json {

// What a reader of one JSON value is told, in document order. Returning false stops the reading.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null_value() = 0;
  virtual bool boolean(bool value) = 0;
  // A number written in digits only (no sign, fraction or exponent) that fits 64 bits.
  virtual bool unsigned_number(std::uint64_t value) = 0;
  // Any other number: a minus sign ("-0" too), a fraction, an exponent, or beyond 64 bits. `text`
  // is the number as written, for readers that keep it.
  virtual bool other_number(std::string_view text) = 0;
  virtual bool string(secret::SecretString&& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(secret::SecretString&& name) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

// A strict RFC 8259 reader that holds every string it decodes, member names included, in wiping
// buffers and keeps no other copy of the text: requests and records that carry secrets go through
// it, since the general JSON reader's lexer keeps raw token bytes in scratch that it frees unwiped.
// Strings must be valid UTF-8 without raw control characters; escapes are resolved, a lone
// surrogate refused. A byte-order mark is no JSON and fails like any other stray byte.
class JsonScanner {
 public:
  // Arrays and objects may nest 127 deep; opening the 128th level (the outermost counted) fails.
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonScanner(std::string_view text) : text_(text) {}

  // Reads one value from the current position, whitespace before it allowed, and stops just
  // behind it. False on malformed text, the end of the text inside the value, or a refusal.
  bool read_value(JsonEvents& events);
  // True when only space, tab, line feed and carriage return remain.
  bool only_whitespace_left();

 private:
  bool value(JsonEvents& events, std::size_t depth);
  bool object(JsonEvents& events, std::size_t depth);
  bool array(JsonEvents& events, std::size_t depth);
  bool string_token(secret::SecretString& out);
  bool escape(secret::SecretString& out);
  bool hex4(std::uint32_t& out);
  bool number(JsonEvents& events);
  bool literal(std::string_view word);
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace pelmoran::json

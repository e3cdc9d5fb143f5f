/*
 * A streaming JSON writer that appends straight to out_ and tracks its open containers in frames_.
 * Every value goes through before_value, which refuses a value after a finished top-level value,
 * after a failure, or where a member name is due, writes the comma between array elements, and
 * marks an object's value as written. Failures stick: once failed_ is set, later calls write
 * nothing and take reports kMisplaced. take moves the text out and resets every field, so the
 * writer can be used again.
 */
#include "json/secret_writer.hpp"

#include <charconv>
#include <cmath>

#include "text/utf8.hpp"

namespace pelmoran::json {

// In an array, first_ keeps the comma off the first element only; in objects the comma comes from
// key.
bool SecretWriter::before_value() {
  if (done_ || failed_) {
    failed_ = true;
    return false;
  }
  if (frames_.empty()) return true;
  switch (frames_.back()) {
    case Frame::kObjectKey:
      failed_ = true;
      return false;
    case Frame::kObjectValue:
      // After its value the member is done, so only key or end_object may come next.
      frames_.back() = Frame::kObjectKey;
      return true;
    case Frame::kArray:
      if (!first_) out_.push_back(',');
      first_ = false;
      return true;
  }
  return true;
}

// Only a value with no container around it finishes the document; closing a container calls this
// too.
void SecretWriter::after_value() {
  if (frames_.empty()) done_ = true;
}

SecretWriter& SecretWriter::begin_object() {
  if (!before_value()) return *this;
  out_.push_back('{');
  frames_.push_back(Frame::kObjectKey);
  // first_ is one flag, not one per frame: close sets it to false, so in [[1],2] the 2 still gets
  // a comma.
  first_ = true;
  return *this;
}

SecretWriter& SecretWriter::begin_array() {
  if (!before_value()) return *this;
  out_.push_back('[');
  frames_.push_back(Frame::kArray);
  first_ = true;
  return *this;
}

void SecretWriter::close(Frame frame, char bracket) {
  // end_object expects kObjectKey, so closing right after a name (kObjectValue), or closing an
  // array as an object, fails.
  if (failed_ || frames_.empty() || frames_.back() != frame) {
    failed_ = true;
    return;
  }
  frames_.pop_back();
  out_.push_back(bracket);
  first_ = false;
  after_value();
}

SecretWriter& SecretWriter::end_object() {
  close(Frame::kObjectKey, '}');
  return *this;
}

SecretWriter& SecretWriter::end_array() {
  close(Frame::kArray, ']');
  return *this;
}

SecretWriter& SecretWriter::key(std::string_view name) {
  if (failed_ || frames_.empty() || frames_.back() != Frame::kObjectKey) {
    failed_ = true;
    return *this;
  }
  // Every member after the first gets a comma before its name.
  if (!first_) out_.push_back(',');
  first_ = false;
  append_escaped(name);
  out_.push_back(':');
  frames_.back() = Frame::kObjectValue;
  return *this;
}

SecretWriter& SecretWriter::string(std::string_view text) {
  if (!before_value()) return *this;
  append_escaped(text);
  after_value();
  return *this;
}

SecretWriter& SecretWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

SecretWriter& SecretWriter::null() { return raw("null"); }

SecretWriter& SecretWriter::number(std::int64_t value) {
  // 24 bytes hold any 64-bit integer: INT64_MIN takes 20 characters and UINT64_MAX 20 digits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

SecretWriter& SecretWriter::number(std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

SecretWriter& SecretWriter::number(double value) {
  // Numbers carry no secret: the general writer's formatting keeps both writers alike
  // (and writes what JSON cannot hold, NaN and the infinities, as null).
  if (!std::isfinite(value)) return null();
  const std::string text = Json(value).dump();
  return raw(text);
}

// The text is appended unchecked and counts as one value, just as string does.
SecretWriter& SecretWriter::raw(std::string_view json_text) {
  if (!before_value()) return *this;
  out_.append(json_text);
  after_value();
  return *this;
}

void SecretWriter::append_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // This reserves only the quotes and the raw bytes; escapes can still grow the buffer.
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\r':
          out_.append("\\r");
          break;
        default:
          if (byte < 0x20) {
            const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out_.append(escape, sizeof escape);
          } else {
            out_.push_back(static_cast<char>(byte));
          }
      }
      ++i;
      continue;
    }
    // Valid UTF-8 sequences are copied unchanged, and i advances by the step's length whether or
    // not the sequence is valid.
    const text::Utf8Step step = text::next_utf8(text.substr(i));
    if (step.valid) {
      out_.append(text.substr(i, step.length));
    } else {
      // One U+FFFD for each maximal ill-formed part, as Unicode recommends and the general
      // writer does.
      out_.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  out_.push_back('"');
}

std::expected<secret::SecretString, WriteError> SecretWriter::take() {
  // The flags are read before the reset, so the writer is cleared even when it reports an error,
  // and a misplaced call wins over an incomplete document.
  const bool misplaced = failed_;
  // done_ is still false when no value was written or a container is still open, so both cases
  // give kIncomplete.
  const bool complete = done_ && frames_.empty();
  secret::SecretString text = std::move(out_);
  out_.wipe();
  frames_.clear();
  first_ = true;
  done_ = false;
  failed_ = false;
  if (misplaced) return std::unexpected(WriteError::kMisplaced);
  if (!complete) return std::unexpected(WriteError::kIncomplete);
  return text;
}

}  // namespace pelmoran::json

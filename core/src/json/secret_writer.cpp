#include "json/secret_writer.hpp"

#include <charconv>
#include <cmath>

#include "json/scanner.hpp"

namespace pelmoran::json {
namespace {

// How many bytes at the start of `rest`, which holds no well-formed sequence there, form the
// longest start of one (at least one byte).
std::size_t ill_formed_part_length(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  std::size_t expected = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t length = 1;
  while (length < expected && length < rest.size()) {
    const auto byte = static_cast<unsigned char>(rest[length]);
    const bool fits = length == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
    if (!fits) break;
    ++length;
  }
  return length;
}

}  // namespace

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
      frames_.back() = Frame::kObjectKey;
      return true;
    case Frame::kArray:
      if (!first_) out_.push_back(',');
      first_ = false;
      return true;
  }
  return true;
}

void SecretWriter::after_value() {
  if (frames_.empty()) done_ = true;
}

SecretWriter& SecretWriter::begin_object() {
  if (!before_value()) return *this;
  out_.push_back('{');
  frames_.push_back(Frame::kObjectKey);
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

SecretWriter& SecretWriter::raw(std::string_view json_text) {
  if (!before_value()) return *this;
  out_.append(json_text);
  after_value();
  return *this;
}

void SecretWriter::append_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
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
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) {
      // One U+FFFD for each maximal ill-formed part, as Unicode recommends and the general
      // writer does.
      out_.append("\xEF\xBF\xBD");
      i += ill_formed_part_length(text.substr(i));
    } else {
      out_.append(text.substr(i, length));
      i += length;
    }
  }
  out_.push_back('"');
}

std::expected<secret::SecretString, WriteError> SecretWriter::take() {
  const bool misplaced = failed_;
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

/*
 * Rebuilds a scanned JSON value in canonical form as the scanner reports it. Canonicalizer keeps a
 * stack of frames, one per open container. Each finished value is emitted into the innermost
 * frame: objects gather members in a name-sorted map and are written when they close, while arrays
 * append text as elements arrive. Once the stack empties, the finished value lands in `top`, along
 * with the top container's members or elements. read_json_top runs the scanner and keeps the
 * result only if nothing but whitespace follows.
 */
#include "ext_unlock/canonical_json.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "json/scanner.hpp"
#include "json/secret_writer.hpp"

namespace pelmoran::ext_unlock {
namespace {

// Builds canonical text as the scanner reports the value, one frame per open container.
class Canonicalizer final : public json::JsonEvents {
 public:
  bool null_value() override { return emit(JsonText("null")); }
  bool boolean(bool value) override { return emit(JsonText(value ? "true" : "false")); }
  // Twenty-four characters hold the 20 digits of the largest 64-bit value.
  bool unsigned_number(std::uint64_t value) override {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return emit(JsonText(digits, end));
  }
  // Kept as scanned text, so 1e400 or a 30-digit number is never converted.
  bool other_number(std::string_view text) override { return emit(JsonText(text)); }
  bool string(secret::SecretString&& value) override { return emit(json_string(value.view())); }
  bool start_object() override {
    frames_.emplace_back();
    frames_.back().is_object = true;
    return true;
  }
  // Held in the object's frame until its value is emitted. A nested container opens its own frame,
  // so this key survives until that container closes.
  bool key(secret::SecretString&& name) override {
    frames_.back().key = std::move(name);
    return true;
  }
  // The closed object's map is written in name order. At the outermost level, its members are also
  // kept apart in `top`.
  bool end_object() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
      top.is_object = true;
      top.members = std::move(frame.members);
      return emit(write_members(top.members));
    }
    return emit(write_members(frame.members));
  }
  bool start_array() override {
    frames_.emplace_back();
    frames_.back().text = "[";
    return true;
  }
  bool end_array() override {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    frame.text.push_back(']');
    // Only the outermost array keeps its elements one by one.
    if (frames_.empty()) {
      top.is_array = true;
      top.elements = std::move(frame.elements);
    }
    return emit(std::move(frame.text));
  }

  JsonTop top;

 private:
  struct Frame {
    bool is_object = false;
    JsonText key;
    std::map<JsonText, JsonText, std::less<>> members;
    JsonText text;                   // array: "[" and the elements so far
    std::vector<JsonText> elements;  // array at the top: each element apart
    // Number of elements emitted so far, used to place the commas.
    std::size_t count = 0;
  };

  // With no frame open, the value is the whole document.
  bool emit(JsonText value) {
    if (frames_.empty()) {
      top.canonical = std::move(value);
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.is_object) {
      // A repeated name keeps its last value.
      frame.members.insert_or_assign(std::move(frame.key), std::move(value));
      frame.key = JsonText();
      return true;
    }
    // A comma goes before every element but the first: [1,2] is built as "[", "1", ",2", "]".
    if (frame.count++ > 0) frame.text.push_back(',');
    frame.text.append(value.view());
    // A single frame means this is the top array, the one whose elements `top` reports.
    if (frames_.size() == 1) frame.elements.push_back(std::move(value));
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::optional<JsonTop> read_json_top(std::string_view text) {
  Canonicalizer canonicalizer;
  json::JsonScanner scanner(text);
  // A scan error or trailing non-whitespace discards whatever was built.
  if (!scanner.read_value(canonicalizer) || !scanner.only_whitespace_left()) return std::nullopt;
  return std::move(canonicalizer.top);
}

JsonText json_string(std::string_view text) {
  json::SecretWriter writer;
  auto out = writer.string(text).take();
  // If the writer yields nothing, the result is the empty JSON string.
  return out ? std::move(*out) : JsonText("\"\"");
}

JsonText write_members(const std::map<JsonText, JsonText, std::less<>>& members) {
  json::SecretWriter writer;
  writer.begin_object();
  // The values are canonical text made here, from a strict reading or by this module.
  for (const auto& [name, value] : members) writer.key(name.view()).raw(value.view());
  auto out = writer.end_object().take();
  return out ? std::move(*out) : JsonText("{}");
}

}  // namespace pelmoran::ext_unlock

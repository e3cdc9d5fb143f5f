#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::json {

// The fields of one record in declared order, as a run of an enum that holds every nested
// record's fields too, so that a position in the array form is an offset from `first`.
template <class Field>
struct RecordShape {
  Field first;
  std::size_t count;
  std::uint32_t required;          // bit per field, by offset, that the object form must give
  std::size_t positional_minimum;  // the array form's least number of values
};

enum class FrameError { kTooDeep, kWrongType, kMissingField, kRepeatedField, kTooManyElements };

// A decoder's own error enum names the same failures; nesting too deep is malformed input.
template <class Error>
Error frame_error_as(FrameError error) {
  switch (error) {
    case FrameError::kTooDeep:
      return Error::kMalformed;
    case FrameError::kWrongType:
      return Error::kWrongType;
    case FrameError::kMissingField:
      return Error::kMissingField;
    case FrameError::kRepeatedField:
      return Error::kRepeatedField;
    case FrameError::kTooManyElements:
      return Error::kTooManyElements;
  }
  return Error::kMalformed;
}

// The bookkeeping of a SAX decoder for records that come as objects (any order, unknown keys
// skipped with whatever value they carry, a field given twice refused) or as arrays (fields by
// position), nested in one another. The decoder owns the values; this tracks which field the next
// value fills. `None` is the enum's value for a key that names no field.
template <class Field, Field None>
class FieldFrames {
 public:
  using Shape = RecordShape<Field>;

  // `keys` holds the name of every field, indexed by the enum's value.
  explicit FieldFrames(std::span<const std::string_view> keys) : keys_(keys) {}

  bool skipping() const { return skipping_ > 0; }
  bool at_root() const { return stack_.empty(); }

  std::expected<void, FrameError> key(std::string_view name) {
    if (skipping_ > 0) return {};
    Frame& top = stack_.back();
    top.pending = field_named(*top.shape, name);
    if (top.pending == None) return {};
    const std::uint32_t bit = 1u << offset_of(*top.shape, top.pending);
    if ((top.given & bit) != 0) return std::unexpected(FrameError::kRepeatedField);
    top.given |= bit;
    return {};
  }

  // The field that the next value fills; None for a value to skip, also inside a skipped one.
  std::expected<Field, FrameError> take_slot() {
    if (skipping_ > 0) return None;
    if (stack_.empty()) return std::unexpected(FrameError::kWrongType);
    Frame& top = stack_.back();
    if (!top.positional) return top.pending;
    if (top.next == top.shape->count) return std::unexpected(FrameError::kTooManyElements);
    return field_at(*top.shape, top.next++);
  }

  // At an opening brace or bracket: the field whose record it starts, None when it is skipped,
  // or nothing at the top level. The decoder then calls `enter` for a record it accepts.
  std::expected<std::optional<Field>, FrameError> open() {
    if (depth_ + 1 >= kMaxDepth) return std::unexpected(FrameError::kTooDeep);
    ++depth_;
    if (skipping_ > 0) {
      ++skipping_;
      return None;
    }
    if (stack_.empty()) return std::nullopt;
    const auto field = take_slot();
    if (!field) return std::unexpected(field.error());
    if (*field == None) skipping_ = 1;
    return *field;
  }

  void enter(const Shape& shape, bool positional) { stack_.push_back({&shape, positional}); }

  // At a closing brace or bracket: the record that it completes, or nullptr for a skipped value.
  std::expected<const Shape*, FrameError> close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return nullptr;
    }
    const Frame done = stack_.back();
    stack_.pop_back();
    const bool complete = done.positional
                              ? done.next >= done.shape->positional_minimum
                              : (done.given & done.shape->required) == done.shape->required;
    if (!complete) return std::unexpected(FrameError::kMissingField);
    return done.shape;
  }

 private:
  struct Frame {
    const Shape* shape;
    bool positional;
    std::size_t next = 0;     // array form: offset of the next value
    std::uint32_t given = 0;  // object form: bit per field whose key came already
    Field pending = None;     // object form: the field that the next value fills
  };

  static Field field_at(const Shape& shape, std::size_t offset) {
    return static_cast<Field>(static_cast<std::size_t>(shape.first) + offset);
  }
  static std::size_t offset_of(const Shape& shape, Field field) {
    return static_cast<std::size_t>(field) - static_cast<std::size_t>(shape.first);
  }
  Field field_named(const Shape& shape, std::string_view name) const {
    for (std::size_t i = 0; i < shape.count; ++i) {
      if (keys_[static_cast<std::size_t>(shape.first) + i] == name) return field_at(shape, i);
    }
    return None;
  }

  std::span<const std::string_view> keys_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;     // open arrays and objects, skipped ones included
  std::size_t skipping_ = 0;  // open arrays and objects inside a skipped value
};

// The part of a reader of the wiping scanner's events that every such record decoder shares. The
// derived decoder gives the scalar events (each through `put`) and three hooks:
//   const Shape& root_shape(bool positional);      the record at the top level
//   const Shape* nested_shape(Field field);        the record that a field's value starts (its
//                                                  holder reset), nullptr when it takes none
//   void record_done(const Shape& shape);          a nested or top-level record is complete
// Scalars: null(), boolean_value(bool), number_unsigned(std::uint64_t),
// number_other(std::string_view) and text(secret::SecretString&&). A value under an unknown key is
// skipped whatever it is, a number of any size included.
template <class Derived, class Field, Field None, class Error>
class FieldDecoder : public JsonEvents {
 public:
  using Shape = RecordShape<Field>;

  bool null_value() override { return derived().null(); }
  bool boolean(bool value) override { return derived().boolean_value(value); }
  bool unsigned_number(std::uint64_t value) override { return derived().number_unsigned(value); }
  bool other_number(std::string_view text) override { return derived().number_other(text); }
  bool string(secret::SecretString&& value) override { return derived().text(std::move(value)); }
  bool start_object() override { return open(/*positional=*/false); }
  bool start_array() override { return open(/*positional=*/true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(secret::SecretString&& name) override {
    if (auto ok = frames_.key(name.view()); !ok) return fail(ok.error());
    return true;
  }

  // Reads the whole input: one value and nothing but whitespace after it.
  std::expected<void, Error> read(std::string_view bytes) {
    JsonScanner scanner(bytes);
    if (!scanner.read_value(*this) || !scanner.only_whitespace_left()) {
      return std::unexpected(error.value_or(Error::kMalformed));
    }
    return {};
  }

  std::optional<Error> error;

 protected:
  explicit FieldDecoder(std::span<const std::string_view> keys) : frames_(keys) {}

  // Hands the value's field to `assign`, which answers a failure or nothing; a value to skip
  // never reaches it.
  template <class Assign>
  bool put(Assign assign) {
    const auto field = frames_.take_slot();
    if (!field) return fail(field.error());
    if (*field == None) return true;
    if (const auto failure = assign(*field)) return fail(*failure);
    return true;
  }

  bool fail(Error e) {
    if (!error) error = e;
    return false;
  }
  bool fail(FrameError e) { return fail(frame_error_as<Error>(e)); }

  FieldFrames<Field, None> frames_;

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }

  bool open(bool positional) {
    const auto opened = frames_.open();
    if (!opened) return fail(opened.error());
    if (!*opened) {
      frames_.enter(derived().root_shape(positional), positional);
      return true;
    }
    if (**opened == None) return true;
    const Shape* nested = derived().nested_shape(**opened);
    if (nested == nullptr) return fail(Error::kWrongType);
    frames_.enter(*nested, positional);
    return true;
  }

  bool close() {
    const auto done = frames_.close();
    if (!done) return fail(done.error());
    if (*done != nullptr) derived().record_done(**done);
    return true;
  }
};

}  // namespace pelmoran::json

#include "quick_store/record_format.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pelmoran::quick_store {
namespace {

using json::OrderedJson;
using json::SecretOrderedJson;

// The record's fields and then the Hello part's, each in declared order, so that a position in
// the array form is an offset from its record's first field.
enum class Field : std::uint8_t {
  kV,
  kAccountId,
  kTenantId,
  kAt,
  kLimitSecs,
  kTries,
  kPublic,
  kSecretW,
  kTokenW,
  kHello,
  kName,
  kChallenge,
  kPrivateW,
  kHelloPublic,
  kHelloSecretW,
  kHelloTokenW,
  kNone,  // a key that names no field
};

constexpr std::array<std::string_view, 16> kKeys = {
    "v",         "account_id", "tenant_id", "at",      "limit_secs", "tries",
    "public",    "secret_w",   "token_w",   "hello",   "name",       "challenge",
    "private_w", "public",     "secret_w",  "token_w",
};

const char* key_of(Field field) { return kKeys[static_cast<std::size_t>(field)].data(); }

struct RecordShape {
  Field first;
  std::size_t count;
  std::uint32_t required;          // bit per field, by offset, that the object form must give
  std::size_t positional_minimum;  // the array form's least number of values
};

// Every field but "hello" is required; in the array form a tenth value is optional.
constexpr RecordShape kRecordShape{Field::kV, 10, 0x1FF, 9};
// The array form of a Hello part has exactly its six texts.
constexpr RecordShape kHelloShape{Field::kName, 6, 0x3F, 6};

Field field_at(const RecordShape& shape, std::size_t offset) {
  return static_cast<Field>(static_cast<std::size_t>(shape.first) + offset);
}

std::size_t offset_of(const RecordShape& shape, Field field) {
  return static_cast<std::size_t>(field) - static_cast<std::size_t>(shape.first);
}

Field field_named(const RecordShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (kKeys[static_cast<std::size_t>(shape.first) + i] == name) return field_at(shape, i);
  }
  return Field::kNone;
}

// What the whole input is: a record, or the value of a record's "hello" member alone.
enum class Root { kRecord, kHelloValue };

// Decodes straight from the parser's events: the strict DOM reader refuses a repeated member
// name anywhere, while here only a repeated field is an error and an unknown key's value is
// skipped whatever it holds. The byte-order mark, NUL and nesting rules are the reader's own.
class Decoder {
 public:
  using string_t = OrderedJson::string_t;
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using binary_t = OrderedJson::binary_t;

  explicit Decoder(Root root) : root_(root) {}

  bool null() {
    if (skipping_ > 0) return true;
    if (stack_.empty()) {
      if (root_ != Root::kHelloValue) return fail(RecordError::kWrongType);
      return true;
    }
    return put([&](Field field) -> std::optional<RecordError> {
      if (field != Field::kHello) return RecordError::kWrongType;
      record.hello.reset();
      return {};
    });
  }

  bool boolean(bool) {
    return put([](Field) -> std::optional<RecordError> { return RecordError::kWrongType; });
  }

  bool string(string_t& value) {
    return put([&](Field field) -> std::optional<RecordError> {
      std::string* target = text_field(field);
      if (target == nullptr) return RecordError::kWrongType;
      *target = std::move(value);
      return {};
    });
  }

  // The lexer gives a number without a minus sign here; "-0" and every negative number go to
  // number_integer.
  bool number_unsigned(number_unsigned_t value) {
    return put([&](Field field) -> std::optional<RecordError> {
      switch (field) {
        case Field::kV:
        case Field::kTries: {
          if (value > std::numeric_limits<std::uint32_t>::max()) return RecordError::kBadInteger;
          (field == Field::kV ? record.v : record.tries) = static_cast<std::uint32_t>(value);
          return {};
        }
        case Field::kAt:
          record.at = value;
          return {};
        case Field::kLimitSecs:
          record.limit_secs = value;
          return {};
        default:
          return RecordError::kWrongType;
      }
    });
  }

  bool number_integer(number_integer_t) { return refuse_number(); }
  // A fraction, an exponent, or an integer too long for 64 bits.
  bool number_float(number_float_t, const string_t&) { return refuse_number(); }

  bool binary(binary_t&) { return fail(RecordError::kMalformed); }

  bool start_object(std::size_t) { return open(/*positional=*/false); }
  bool start_array(std::size_t) { return open(/*positional=*/true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipping_ > 0) return true;
    Frame& top = stack_.back();
    top.pending = field_named(*top.shape, name);
    if (top.pending == Field::kNone) return true;
    const std::uint32_t bit = 1u << offset_of(*top.shape, top.pending);
    if ((top.given & bit) != 0) return fail(RecordError::kRepeatedField);
    top.given |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(RecordError::kMalformed);
  }

  std::optional<RecordError> error;
  QuickRecord record;
  std::optional<HelloPart> hello_value;  // Root::kHelloValue: the part, if not null

 private:
  struct Frame {
    const RecordShape* shape;
    bool positional;
    std::size_t next = 0;          // array form: offset of the next value
    std::uint32_t given = 0;       // object form: bit per field whose key came already
    Field pending = Field::kNone;  // object form: the field that the next value fills
  };

  std::string* text_field(Field field) {
    switch (field) {
      case Field::kAccountId:
        return &record.account_id;
      case Field::kTenantId:
        return &record.tenant_id;
      case Field::kPublic:
        return &record.public_key;
      case Field::kSecretW:
        return &record.secret_w;
      case Field::kTokenW:
        return &record.token_w;
      case Field::kName:
        return &hello_.name;
      case Field::kChallenge:
        return &hello_.challenge;
      case Field::kPrivateW:
        return &hello_.private_w;
      case Field::kHelloPublic:
        return &hello_.public_key;
      case Field::kHelloSecretW:
        return &hello_.secret_w;
      case Field::kHelloTokenW:
        return &hello_.token_w;
      default:
        return nullptr;
    }
  }

  bool refuse_number() {
    return put([](Field field) -> std::optional<RecordError> {
      switch (field) {
        case Field::kV:
        case Field::kAt:
        case Field::kLimitSecs:
        case Field::kTries:
          return RecordError::kBadInteger;
        default:
          return RecordError::kWrongType;
      }
    });
  }

  // The field that the next value fills, kNone for one to skip.
  std::expected<Field, RecordError> take_slot() {
    if (stack_.empty()) return std::unexpected(RecordError::kWrongType);
    Frame& top = stack_.back();
    if (!top.positional) return top.pending;
    if (top.next == top.shape->count) return std::unexpected(RecordError::kTooManyElements);
    return field_at(*top.shape, top.next++);
  }

  template <class Assign>
  bool put(Assign assign) {
    if (skipping_ > 0) return true;
    const auto field = take_slot();
    if (!field) return fail(field.error());
    if (*field == Field::kNone) return true;
    if (const auto failure = assign(*field)) return fail(*failure);
    return true;
  }

  bool open(bool positional) {
    if (depth_ + 1 >= json::kMaxDepth) return fail(RecordError::kMalformed);
    ++depth_;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) {
      stack_.push_back({root_ == Root::kRecord ? &kRecordShape : &kHelloShape, positional});
      return true;
    }
    const auto field = take_slot();
    if (!field) return fail(field.error());
    if (*field == Field::kNone) {
      skipping_ = 1;
      return true;
    }
    if (*field != Field::kHello) return fail(RecordError::kWrongType);
    hello_ = HelloPart{};
    stack_.push_back({&kHelloShape, positional});
    return true;
  }

  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const Frame done = stack_.back();
    stack_.pop_back();
    const bool complete = done.positional
                              ? done.next >= done.shape->positional_minimum
                              : (done.given & done.shape->required) == done.shape->required;
    if (!complete) return fail(RecordError::kMissingField);
    if (done.shape == &kHelloShape) {
      if (stack_.empty()) {
        hello_value = std::move(hello_);
      } else {
        record.hello = std::move(hello_);
      }
    }
    return true;
  }

  bool fail(RecordError e) {
    if (!error) error = e;
    return false;
  }

  Root root_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;     // open arrays and objects, skipped ones included
  std::size_t skipping_ = 0;  // open arrays and objects inside a skipped value
  HelloPart hello_;
};

std::expected<void, RecordError> run(Decoder& decoder, std::string_view bytes) {
  // nlohmann skips a byte-order mark and takes a NUL byte for the end of input; strict JSON has
  // neither.
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) {
    return std::unexpected(RecordError::kMalformed);
  }
  const bool ok = OrderedJson::sax_parse(bytes.begin(), bytes.end(), &decoder,
                                         OrderedJson::input_format_t::json, /*strict=*/true,
                                         /*ignore_comments=*/false);
  if (!ok) return std::unexpected(decoder.error.value_or(RecordError::kMalformed));
  return {};
}

}  // namespace

secret::SecretString encode_record(const QuickRecord& record) {
  SecretOrderedJson doc = SecretOrderedJson::object();
  doc[key_of(Field::kV)] = record.v;
  doc[key_of(Field::kAccountId)] = record.account_id;
  doc[key_of(Field::kTenantId)] = record.tenant_id;
  doc[key_of(Field::kAt)] = record.at;
  doc[key_of(Field::kLimitSecs)] = record.limit_secs;
  doc[key_of(Field::kTries)] = record.tries;
  doc[key_of(Field::kPublic)] = record.public_key;
  doc[key_of(Field::kSecretW)] = record.secret_w;
  doc[key_of(Field::kTokenW)] = record.token_w;
  if (record.hello) encode_hello_part(doc, *record.hello);
  return json::write_compact(doc);
}

void encode_hello_part(SecretOrderedJson& record, const HelloPart& part) {
  SecretOrderedJson object = SecretOrderedJson::object();
  object[key_of(Field::kName)] = part.name;
  object[key_of(Field::kChallenge)] = part.challenge;
  object[key_of(Field::kPrivateW)] = part.private_w;
  object[key_of(Field::kHelloPublic)] = part.public_key;
  object[key_of(Field::kHelloSecretW)] = part.secret_w;
  object[key_of(Field::kHelloTokenW)] = part.token_w;
  record[key_of(Field::kHello)] = std::move(object);
}

std::expected<QuickRecord, RecordError> decode_record(std::string_view bytes) {
  Decoder decoder(Root::kRecord);
  if (auto ok = run(decoder, bytes); !ok) return std::unexpected(ok.error());
  return std::move(decoder.record);
}

std::expected<std::optional<HelloPart>, RecordError> decode_hello_part(std::string_view value) {
  Decoder decoder(Root::kHelloValue);
  if (auto ok = run(decoder, value); !ok) return std::unexpected(ok.error());
  return std::move(decoder.hello_value);
}

}  // namespace pelmoran::quick_store

#include "quick_store/record_format.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "json/field_frames.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pelmoran::quick_store {
namespace {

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

using Shape = json::RecordShape<Field>;

// Every field but "hello" is required; in the array form a tenth value is optional.
constexpr Shape kRecordShape{Field::kV, 10, 0x1FF, 9};
// The array form of a Hello part has exactly its six texts.
constexpr Shape kHelloShape{Field::kName, 6, 0x3F, 6};

// What the whole input is: a record, or the value of a record's "hello" member alone.
enum class Root { kRecord, kHelloValue };

// Decodes straight from the wiping scanner's events: the strict DOM reader refuses a repeated
// member name anywhere, while here only a repeated field is an error and an unknown key's value
// is skipped whatever it holds. The byte-order mark, NUL and nesting rules are the scanner's.
class Decoder : public json::FieldDecoder<Decoder, Field, Field::kNone, RecordError> {
 public:
  explicit Decoder(Root root) : FieldDecoder(kKeys), root_(root) {}

  bool null() {
    if (frames_.at_root() && root_ == Root::kHelloValue) return true;
    return put([&](Field field) -> std::optional<RecordError> {
      if (field != Field::kHello) return RecordError::kWrongType;
      record.hello.reset();
      return {};
    });
  }

  bool boolean_value(bool) {
    return put([](Field) -> std::optional<RecordError> { return RecordError::kWrongType; });
  }

  bool text(secret::SecretString&& value) {
    return put([&](Field field) -> std::optional<RecordError> {
      std::string* target = text_field(field);
      if (target == nullptr) return RecordError::kWrongType;
      *target = std::string(value.view());
      return {};
    });
  }

  // Digits only, within 64 bits; "-0", fractions, exponents and longer numbers go to
  // number_other.
  bool number_unsigned(std::uint64_t value) {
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

  bool number_other(std::string_view) { return refuse_number(); }

  const Shape& root_shape(bool) const {
    return root_ == Root::kRecord ? kRecordShape : kHelloShape;
  }

  const Shape* nested_shape(Field field) {
    if (field != Field::kHello) return nullptr;
    hello_ = HelloPart{};
    return &kHelloShape;
  }

  void record_done(const Shape& shape) {
    if (&shape != &kHelloShape) return;
    if (frames_.at_root()) {
      hello_value = std::move(hello_);
    } else {
      record.hello = std::move(hello_);
    }
  }

  QuickRecord record;
  std::optional<HelloPart> hello_value;  // Root::kHelloValue: the part, if not null

 private:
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

  Root root_;
  HelloPart hello_;
};

std::expected<void, RecordError> run(Decoder& decoder, std::string_view bytes) {
  return decoder.read(bytes);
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

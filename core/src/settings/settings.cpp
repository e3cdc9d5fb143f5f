#include "settings/settings.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "json/field_frames.hpp"
#include "json/json.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pelmoran::settings {
namespace {

using json::OrderedJson;

// Both records' fields in declaration order, each record's run contiguous, so that a position in
// the array form is an offset from the record's first field.
enum class Field : std::uint8_t {
  kVaultAddress,
  kCloseHintShown,
  kCloseQuitsApp,
  kAutostartSet,
  kPhoneNearby,
  kPairingId,
  kPersonalTimeoutSecs,
  kFarMarginDb,
  kBaselineDbm,
  kUnlockApp,
  kUnlockExtension,
  kNone,  // a key that names no field
};

constexpr std::array<std::string_view, 11> kKeys = {
    "vault_address", "close_hint_shown", "close_quits_app",       "autostart_set",
    "phone_nearby",  "pairing_id",       "personal_timeout_secs", "far_margin_db",
    "baseline_dbm",  "unlock_app",       "unlock_extension",
};

std::string key_of(Field field) { return std::string(kKeys[static_cast<std::size_t>(field)]); }

using Shape = json::RecordShape<Field>;

constexpr Shape kSettingsShape{Field::kVaultAddress, 5, 0, 1};
constexpr Shape kPhoneNearbyShape{Field::kPairingId, 6, 0b101, 3};

// "-" and decimal digits within the 8-bit signed range, or nothing.
std::optional<std::int8_t> negative_int8(std::string_view text) {
  if (text.size() < 2 || text.size() > 5 || text.front() != '-') return std::nullopt;
  int magnitude = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
  }
  if (magnitude > 128) return std::nullopt;
  return static_cast<std::int8_t>(-magnitude);
}

// Decodes straight from the scanner's events rather than through the strict DOM reader: that
// reader refuses a repeated member name anywhere, while here only a repeated field is an error
// and an unknown key's value is skipped whatever it holds (repeated names and numbers of any size
// included). The byte-order mark, NUL and nesting rules are the scanner's own.
class Decoder : public json::FieldDecoder<Decoder, Field, Field::kNone, DecodeError> {
 public:
  Decoder() : FieldDecoder(kKeys) {}

  bool null() {
    return put([&](Field field) -> std::optional<DecodeError> {
      switch (field) {
        case Field::kVaultAddress:
          result.vault_address.reset();
          return {};
        case Field::kCloseQuitsApp:
          result.close_quits_app.reset();
          return {};
        case Field::kPhoneNearby:
          result.phone_nearby.reset();
          return {};
        case Field::kPersonalTimeoutSecs:
          phone_.personal_timeout_secs.reset();
          return {};
        case Field::kBaselineDbm:
          phone_.baseline_dbm.reset();
          return {};
        default:
          return DecodeError::kWrongType;
      }
    });
  }

  bool boolean_value(bool value) {
    return put([&](Field field) -> std::optional<DecodeError> {
      switch (field) {
        case Field::kCloseHintShown:
          result.close_hint_shown = value;
          return {};
        case Field::kCloseQuitsApp:
          result.close_quits_app = value;
          return {};
        case Field::kAutostartSet:
          result.autostart_set = value;
          return {};
        case Field::kUnlockApp:
          phone_.unlock_app = value;
          return {};
        case Field::kUnlockExtension:
          phone_.unlock_extension = value;
          return {};
        default:
          return DecodeError::kWrongType;
      }
    });
  }

  bool text(secret::SecretString&& value) {
    return put([&](Field field) -> std::optional<DecodeError> {
      switch (field) {
        case Field::kVaultAddress:
          result.vault_address = std::string(value.view());
          return {};
        case Field::kPairingId:
          phone_.pairing_id = std::string(value.view());
          return {};
        default:
          return DecodeError::kWrongType;
      }
    });
  }

  // Digits only, within 64 bits.
  bool number_unsigned(std::uint64_t value) {
    return put([&](Field field) -> std::optional<DecodeError> {
      switch (field) {
        case Field::kPersonalTimeoutSecs:
          if (value > std::numeric_limits<std::uint32_t>::max()) return DecodeError::kBadInteger;
          phone_.personal_timeout_secs = static_cast<std::uint32_t>(value);
          return {};
        case Field::kFarMarginDb:
          if (value > std::numeric_limits<std::uint8_t>::max()) return DecodeError::kBadInteger;
          phone_.far_margin_db = static_cast<std::uint8_t>(value);
          return {};
        case Field::kBaselineDbm:
          if (value > std::numeric_limits<std::int8_t>::max()) return DecodeError::kBadInteger;
          phone_.baseline_dbm = static_cast<std::int8_t>(value);
          return {};
        default:
          return DecodeError::kWrongType;
      }
    });
  }

  // A minus sign ("-0" too), a fraction, an exponent, or more than 64 bits. The unsigned fields
  // take "an integer from 0", written without a sign, so any of these is refused there;
  // baseline_dbm is signed, and a minus sign with digits only is its negative value (-0 its 0).
  bool number_other(std::string_view text) {
    return put([&](Field field) -> std::optional<DecodeError> {
      switch (field) {
        case Field::kBaselineDbm: {
          const auto value = negative_int8(text);
          if (!value) return DecodeError::kBadInteger;
          phone_.baseline_dbm = *value;
          return {};
        }
        case Field::kPersonalTimeoutSecs:
        case Field::kFarMarginDb:
          return DecodeError::kBadInteger;
        default:
          return DecodeError::kWrongType;
      }
    });
  }

  const Shape& root_shape(bool) const { return kSettingsShape; }

  const Shape* nested_shape(Field field) {
    if (field != Field::kPhoneNearby) return nullptr;
    phone_ = PhoneNearby{};
    return &kPhoneNearbyShape;
  }

  void record_done(const Shape& shape) {
    if (&shape == &kPhoneNearbyShape) result.phone_nearby = std::move(phone_);
  }

  Settings result;

 private:
  PhoneNearby phone_;
};

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string_view to_string(DecodeError error) {
  switch (error) {
    case DecodeError::kMalformed:
      return "malformed JSON";
    case DecodeError::kWrongType:
      return "wrong type";
    case DecodeError::kBadInteger:
      return "not an integer in range";
    case DecodeError::kMissingField:
      return "missing field";
    case DecodeError::kRepeatedField:
      return "repeated field";
    case DecodeError::kTooManyElements:
      return "too many elements";
  }
  return "unknown";
}

std::expected<Settings, DecodeError> decode_settings(std::string_view bytes) {
  Decoder decoder;
  if (auto ok = decoder.read(bytes); !ok) return std::unexpected(ok.error());
  return std::move(decoder.result);
}

std::string encode_settings(const Settings& settings) {
  OrderedJson doc = OrderedJson::object();
  doc[key_of(Field::kVaultAddress)] = or_null(settings.vault_address);
  doc[key_of(Field::kCloseHintShown)] = settings.close_hint_shown;
  doc[key_of(Field::kCloseQuitsApp)] = or_null(settings.close_quits_app);
  doc[key_of(Field::kAutostartSet)] = settings.autostart_set;
  if (const auto& phone = settings.phone_nearby) {
    OrderedJson record = OrderedJson::object();
    record[key_of(Field::kPairingId)] = phone->pairing_id;
    record[key_of(Field::kPersonalTimeoutSecs)] = or_null(phone->personal_timeout_secs);
    // Widened so that nlohmann never takes an 8-bit integer for a character.
    record[key_of(Field::kFarMarginDb)] = static_cast<std::uint64_t>(phone->far_margin_db);
    record[key_of(Field::kBaselineDbm)] =
        phone->baseline_dbm ? OrderedJson(static_cast<std::int64_t>(*phone->baseline_dbm))
                            : OrderedJson(nullptr);
    record[key_of(Field::kUnlockApp)] = phone->unlock_app;
    record[key_of(Field::kUnlockExtension)] = phone->unlock_extension;
    doc[key_of(Field::kPhoneNearby)] = std::move(record);
  } else {
    doc[key_of(Field::kPhoneNearby)] = nullptr;
  }
  return json::write_pretty(doc);
}

}  // namespace pelmoran::settings

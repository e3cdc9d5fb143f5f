#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelmoran::settings {

struct PhoneNearby {
  std::string pairing_id;
  std::optional<std::uint32_t> personal_timeout_secs;
  std::uint8_t far_margin_db = 0;
  std::optional<std::int8_t> baseline_dbm;
  bool unlock_app = true;
  bool unlock_extension = true;

  bool operator==(const PhoneNearby&) const = default;
};

// Value-initialised, this is the defaults that a missing or broken file stands for.
struct Settings {
  std::optional<std::string> vault_address;
  bool close_hint_shown = false;
  std::optional<bool> close_quits_app;
  bool autostart_set = false;
  std::optional<PhoneNearby> phone_nearby;

  bool operator==(const Settings&) const = default;
};

enum class DecodeError {
  kMalformed,        // not strict JSON: syntax, byte-order mark, bad UTF-8, nested too deep
  kWrongType,        // a record that is neither object nor array, or a field of the wrong kind
  kBadInteger,       // a fraction, an exponent, or an integer outside the field's range
  kMissingField,     // pairing_id or far_margin_db left out, or a positional form too short
  kRepeatedField,    // one field's key given twice in one object
  kTooManyElements,  // a positional form longer than its record
};

std::string_view to_string(DecodeError error);

// Accepts both the object form and the positional array form of each record; keys that are not
// fields are skipped with whatever value they carry.
std::expected<Settings, DecodeError> decode_settings(std::string_view bytes);

// The document a save writes: every key in declaration order, null for an absent value, two
// spaces per level, no line feed after the closing brace.
std::string encode_settings(const Settings& settings);

}  // namespace pelmoran::settings

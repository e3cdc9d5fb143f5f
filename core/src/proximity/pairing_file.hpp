#pragma once

#include <expected>
#include <string_view>

#include "proximity/pairing_record.hpp"
#include "secret/secret_bytes.hpp"

// The text inside "phone-nearby.bin": one compact JSON object, read in object or array form.
namespace pelmoran::proximity {

// The record's fields as keys in a fixed order, without whitespace; "vault_check" follows only
// when the record has one. Every copy of a secret on the way is wiped.
secret::SecretString encode_pairing_record(const PcPairingRecord& record);

// No caller tells these apart; they name the failure for tests.
enum class PairingFileError {
  kMalformed,  // not strict JSON, not one value, or an array of another length
  kWrongType,  // not an object or array, or a value of the wrong kind
  kMissing,    // a required key left out
  kRepeated,   // a field's key given twice
  kBadBytes,   // a byte field that is not base64url or of the wrong length
  kBadNumber,  // a fraction, an exponent, or out of range
};

// The object form takes its keys in any order and skips unknown keys with whatever they hold;
// only "baseline_dbm" (and "vault_check") may be left out. The array form holds exactly the seven
// values in field order. Decoded secrets, and the texts they came from, are wiped on every path.
std::expected<PcPairingRecord, PairingFileError> decode_pairing_record(std::string_view text);

}  // namespace pelmoran::proximity

/*
 * Converts a paired-phone record to and from the compact JSON text of the pairing file. Encoding
 * writes the fields in `kNames` order through a `json::SecretWriter`, base64url-encoding the byte
 * fields and wiping each intermediate text. Decoding reads every known key with
 * `json::read_fields` and maps its errors onto `PairingFileError`. It then checks each field for
 * presence, kind, length and range, in that order. The `Field` enum, `kNames` and the array form
 * share one order, so a `Field` value indexes both the name table and the decoded values.
 */
#include "proximity/pairing_file.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "codec/codec.hpp"
#include "json/field_reader.hpp"
#include "json/secret_writer.hpp"

namespace pelmoran::proximity {
namespace {

using json::SecretJson;
using secret::SecretString;

// The order here is also the element order of the array form and the index into the values from
// `read_fields`, so reordering it changes what files are accepted.
enum Field : std::size_t {
  kPairingId,
  kSPc,
  kVPc,
  kPhonePub,
  kPhoneName,
  kBaselineDbm,
  kFarMarginDb,
  kVaultCheck,
};
// "vault_check" is the eighth name but never an array element, so an array must have exactly the
// first seven.
constexpr std::size_t kArrayFields = 7;
constexpr std::string_view kNames[] = {"pairing_id",    "s_pc",       "v_pc",
                                       "phone_pub",     "phone_name", "baseline_dbm",
                                       "far_margin_db", "vault_check"};

// The encoder's text of a secret is wiped as soon as it is copied.
void write_bytes(json::SecretWriter& out, Field field, std::span<const std::uint8_t> bytes) {
  // The encoder returns a plain `std::string`, so its whole capacity is wiped by hand once the
  // writer has copied it.
  std::string text = codec::base64url_encode(bytes);
  out.key(kNames[field]).string(text);
  secret::wipe(text.data(), text.capacity());
}

// Returns null both for an absent key and for a value that is not a string; callers turn either
// into `kWrongType`. The pointer refers into `value` and lives only as long as it does.
const SecretString* text_of(const std::optional<SecretJson>& value) {
  if (!value || !value->is_string()) return nullptr;
  return &value->get_ref<const SecretJson::string_t&>();
}

// Decodes into `out`, which has the field's length.
std::optional<PairingFileError> read_bytes(const std::optional<SecretJson>& value,
                                           std::span<std::uint8_t> out) {
  const SecretString* text = text_of(value);
  if (text == nullptr) return PairingFileError::kWrongType;
  // The decoded length is checked before decoding, so `base64url_decode_into` fills `out` exactly;
  // for the 16-byte pairing id, text decoding to 15 or 17 bytes gives `kBadBytes`.
  const auto size = codec::base64url_decoded_size(text->view());
  if (!size || *size != out.size()) return PairingFileError::kBadBytes;
  if (!codec::base64url_decode_into(text->view(), out)) return PairingFileError::kBadBytes;
  return std::nullopt;
}

// An integer as written, without fraction or exponent, within [low, high].
std::expected<std::int64_t, PairingFileError> read_integer(const SecretJson& value,
                                                           std::int64_t low, std::int64_t high) {
  // A quoted number fails here as `kWrongType`; a number that `as_i64` cannot take as a whole,
  // such as "-60.0" or "2e1" in the tests, or one outside [low, high], gives `kBadNumber`.
  if (!value.is_number()) return std::unexpected(PairingFileError::kWrongType);
  const auto whole = json::as_i64(value);
  if (!whole || *whole < low || *whole > high) return std::unexpected(PairingFileError::kBadNumber);
  return *whole;
}

}  // namespace

secret::SecretString encode_pairing_record(const PcPairingRecord& record) {
  json::SecretWriter out;
  out.begin_object();
  write_bytes(out, kPairingId, record.pairing_id);
  write_bytes(out, kSPc, record.s_pc.span());
  write_bytes(out, kVPc, record.v_pc.span());
  write_bytes(out, kPhonePub, record.phone_pub);
  out.key(kNames[kPhoneName]).string(record.phone_name);
  out.key(kNames[kBaselineDbm]);
  // An absent baseline is written as null rather than left out, so every record without a check
  // value has the same seven keys.
  if (record.baseline_dbm) {
    out.number(std::int64_t{*record.baseline_dbm});
  } else {
    out.null();
  }
  out.key(kNames[kFarMarginDb]).number(std::int64_t{record.far_margin_db});
  // The check value comes last and only when present, so records without one encode exactly as
  // before.
  if (record.vault_check) write_bytes(out, kVaultCheck, *record.vault_check);
  out.end_object();
  auto text = out.take();
  // If the writer yields no text, an empty string is returned instead of an error.
  return text ? std::move(*text) : SecretString();
}

std::expected<PcPairingRecord, PairingFileError> decode_pairing_record(std::string_view text) {
  auto read = json::read_fields(text, kNames, json::RepeatRule::kFieldsOnly);
  if (!read) {
    // Both `kMalformed` and `kTooMany` from the reader become `kMalformed`; the other two errors
    // keep their own names.
    switch (read.error()) {
      case json::FieldReadError::kNotContainer:
        return std::unexpected(PairingFileError::kWrongType);
      case json::FieldReadError::kRepeated:
        return std::unexpected(PairingFileError::kRepeated);
      case json::FieldReadError::kMalformed:
      case json::FieldReadError::kTooMany:
        return std::unexpected(PairingFileError::kMalformed);
    }
  }
  auto& values = read->values;
  if (read->array_form) {
    // Exactly the seven fields: the check value is written only in the object form.
    if (read->elements != kArrayFields) return std::unexpected(PairingFileError::kMalformed);
    if (values[kVaultCheck]) return std::unexpected(PairingFileError::kMalformed);
  }
  // "baseline_dbm" and "vault_check" are the only optional keys. A required key given as null
  // passes this check and is refused later as `kWrongType`.
  for (const Field required : {kPairingId, kSPc, kVPc, kPhonePub, kPhoneName, kFarMarginDb}) {
    if (!values[required]) return std::unexpected(PairingFileError::kMissing);
  }
  PcPairingRecord record;
  // The secret buffers are sized to 32 before their spans are handed to `read_bytes`, which
  // requires the decoded length to equal the span's.
  record.s_pc = secret::SecretBytes(32);
  record.v_pc = secret::SecretBytes(32);
  for (const auto& [field, out] :
       {std::pair{kPairingId, std::span<std::uint8_t>(record.pairing_id)},
        std::pair{kSPc, record.s_pc.span()}, std::pair{kVPc, record.v_pc.span()},
        std::pair{kPhonePub, std::span<std::uint8_t>(record.phone_pub)}}) {
    if (const auto error = read_bytes(values[field], out)) return std::unexpected(*error);
  }
  const SecretString* name = text_of(values[kPhoneName]);
  if (name == nullptr) return std::unexpected(PairingFileError::kWrongType);
  record.phone_name = name->view();
  // A null baseline is treated the same as an absent one and leaves `baseline_dbm` empty.
  if (values[kBaselineDbm] && !values[kBaselineDbm]->is_null()) {
    const auto baseline = read_integer(*values[kBaselineDbm], -128, 127);
    if (!baseline) return std::unexpected(baseline.error());
    record.baseline_dbm = static_cast<std::int8_t>(*baseline);
  }
  // The margin was checked as present above, so dereferencing it is sound; its range 0 to 255
  // matches `std::uint8_t`.
  const auto margin = read_integer(*values[kFarMarginDb], 0, 255);
  if (!margin) return std::unexpected(margin.error());
  record.far_margin_db = static_cast<std::uint8_t>(*margin);
  if (values[kVaultCheck]) {
    VaultCheck check{};
    if (const auto error = read_bytes(values[kVaultCheck], check)) return std::unexpected(*error);
    record.vault_check = check;
  }
  return record;
}

}  // namespace pelmoran::proximity

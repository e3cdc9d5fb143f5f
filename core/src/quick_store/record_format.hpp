#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "secret/secret_bytes.hpp"

// The restart record and its optional Hello part as JSON text: written compact with the members
// in declared order, read in object or array form.
namespace pelmoran::quick_store {

// The second opener of a record. None of its texts is a secret in the clear.
struct HelloPart {
  std::string name;        // "Pelmoran-Hello-" and 32 hex digits
  std::string challenge;   // base64 of the 32 bytes that the credential signs
  std::string private_w;   // the part's X25519 private key sealed under the Hello key
  std::string public_key;  // JSON member "public"
  std::string secret_w;    // Hello-sealed unlock secret
  std::string token_w;     // Hello-sealed refresh token

  bool operator==(const HelloPart&) const = default;
};

// What the record file holds, after its protection is removed. The unlock secret and the
// refresh token are only ever stored wrapped.
struct QuickRecord {
  std::uint32_t v = 0;
  std::string account_id;
  std::string tenant_id;
  std::uint64_t at = 0;
  std::uint64_t limit_secs = 0;
  // One count per keep: the wrong PINs judged since the keep or the last right PIN, by whichever
  // path judged them (in memory or by the TPM), plus the try of a take that the TPM is judging
  // now. A miss raises the count as it stands by one, never by a copy's count; a right PIN sets
  // it back. The rule, the run's own copy of it and what is owed to it while it cannot be
  // written: the quick-unlock backend's state (quick/quick_backend.hpp).
  std::uint32_t tries = 0;
  std::string public_key;  // JSON member "public"
  std::string secret_w;
  std::string token_w;
  std::optional<HelloPart> hello;

  bool operator==(const QuickRecord&) const = default;
};

// The version that every written record carries; the store refuses any other.
inline constexpr std::uint32_t kRecordVersion = 2;

// No caller tells these apart; they name the failure for tests and diagnostics.
enum class RecordError {
  kMalformed,        // not strict JSON: syntax, byte-order mark, bad UTF-8, too deep, trailing data
  kWrongType,        // a top-level value or a field value of the wrong kind
  kBadInteger,       // a sign, a fraction, an exponent, or an integer beyond the field's range
  kMissingField,     // an object without a required field, or an array too short
  kRepeatedField,    // a field's key given twice in one object
  kTooManyElements,  // an array longer than its record
};

// Compact JSON, no whitespace; "hello" last and only when there is a Hello part. The text is
// wiped when released.
secret::SecretString encode_record(const QuickRecord& record);

std::expected<QuickRecord, RecordError> decode_record(std::string_view bytes);

// Appends the member "hello" to a record's document under construction.
void encode_hello_part(json::SecretOrderedJson& record, const HelloPart& part);

// Reads the value of a record's member "hello" on its own: null gives no part.
std::expected<std::optional<HelloPart>, RecordError> decode_hello_part(std::string_view value);

}  // namespace pelmoran::quick_store

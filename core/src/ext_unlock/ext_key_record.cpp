/*
 * Reads, checks, makes and opens the bridge's key record: a JSON object, or a three-element array,
 * carrying a version, a base64url public key and a sealed secret key. decode_ext_key_record
 * applies only the strict reading rules. ext_record_public_key adds the version and key-size
 * rules. make_sealed_key_pair draws an X25519 secret key and seals it with AES-256-GCM under a key
 * derived from the phone secret, using the public key as associated data. open_ext_key_record
 * reverses that sealing and accepts the secret key only if it derives the recorded public key.
 */
#include "ext_unlock/ext_key_record.hpp"

#include <limits>
#include <utility>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
#include "ext_unlock/labels.hpp"
#include "json/field_reader.hpp"
#include "json/writer.hpp"

namespace pelmoran::ext_unlock {
namespace {

using json::FieldReadError;
using json::read_fields;
using json::RepeatRule;

// This order fixes both the indexes into `values` and the array form, [v, pk, sk].
constexpr std::string_view kNames[] = {"v", "pk", "sk"};

// HKDF-SHA256 over the phone secret with the record-seal label, so the same secret always yields
// the same 32-byte sealing key.
std::expected<secret::SecretBytes, crypto::CryptoError> seal_key(PhoneSecret phone_secret) {
  return crypto::hkdf_sha256(phone_secret, {}, crypto::as_bytes(kRecordSealLabel), kKeySize);
}

}  // namespace

std::expected<ExtKeyRecord, RecordError> decode_ext_key_record(std::string_view bytes) {
  // Any repeated name is refused. A value that is neither an object nor an array becomes
  // kWrongType, and every other reading failure becomes kMalformed.
  const auto read = read_fields(bytes, kNames, RepeatRule::kAnyKey);
  if (!read) {
    return std::unexpected(read.error() == FieldReadError::kNotContainer ? RecordError::kWrongType
                                                                         : RecordError::kMalformed);
  }
  // The array form needs exactly three values: [1,"…"] and a four-element array both end here.
  if (read->array_form && read->elements != std::size(kNames)) {
    return std::unexpected(RecordError::kMalformed);
  }
  const auto& values = read->values;
  if (!values[0] || !values[1] || !values[2]) return std::unexpected(RecordError::kMissing);
  // Only a plain non-negative integer passes. "1", 1.0, 1e0 and -0 are refused, and so is
  // 4294967297, one past the 32-bit limit.
  const auto v = json::as_u64(*values[0]);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max() || !values[1]->is_string() ||
      !values[2]->is_string()) {
    return std::unexpected(RecordError::kWrongType);
  }
  ExtKeyRecord record;
  record.v = static_cast<std::uint32_t>(*v);
  record.pk = values[1]->get_ref<const json::SecretJson::string_t&>().view();
  record.sk = values[2]->get_ref<const json::SecretJson::string_t&>().view();
  return record;
}

std::optional<PublicKey> ext_record_public_key(std::string_view bytes) {
  const auto record = decode_ext_key_record(bytes);
  // decode accepts any 32-bit version, but only version 1 gives a key.
  if (!record || record->v != kRecordVersion) return std::nullopt;
  // The size is checked before decoding, so a pk of 31 or 33 bytes is refused.
  const auto size = codec::base64url_decoded_size(record->pk);
  if (!size || *size != kKeySize) return std::nullopt;
  PublicKey key{};
  if (!codec::base64url_decode_into(record->pk, key)) return std::nullopt;
  return key;
}

std::optional<SealedKeyPair> make_sealed_key_pair(PhoneSecret phone_secret, Random& random) {
  SealedKeyPair out;
  out.pair.secret_key = secret::SecretBytes(kKeySize);
  // The secret key comes straight from the random source, and the public key is derived from it.
  random.fill(out.pair.secret_key.span());
  const auto public_key = crypto::x25519_public_key(out.pair.secret_key.span());
  if (!public_key) return std::nullopt;
  out.pair.public_key = *public_key;
  const auto key = seal_key(phone_secret);
  if (!key) return std::nullopt;
  // The public key as associated data ties the sealed secret key to this "pk": filed under another
  // key, it will not open.
  std::array<std::uint8_t, crypto::kAes256GcmNonceSize> nonce{};
  random.fill(nonce);
  const auto sealed =
      crypto::aes256gcm_seal(key->span(), nonce, out.pair.public_key, out.pair.secret_key.span());
  if (!sealed) return std::nullopt;
  // "sk" holds the nonce, then ciphertext and tag: 12 + 32 + 16 = 60 bytes, which make 80
  // base64url characters, and a 146-byte record in all.
  std::vector<std::uint8_t> sk(nonce.begin(), nonce.end());
  sk.insert(sk.end(), sealed->begin(), sealed->end());
  // An ordered object keeps v, pk, sk in insertion order in the compact output.
  json::SecretOrderedJson doc = json::SecretOrderedJson::object();
  doc["v"] = kRecordVersion;
  doc["pk"] = codec::base64url_encode(out.pair.public_key);
  doc["sk"] = codec::base64url_encode(sk);
  out.record = json::write_compact(doc);
  return out;
}

std::optional<ExtKeyPair> open_ext_key_record(std::string_view bytes, PhoneSecret phone_secret) {
  const auto record = decode_ext_key_record(bytes);
  if (!record) return std::nullopt;
  // Reads the text a second time to apply the version and key-size rules to "pk".
  const auto public_key = ext_record_public_key(bytes);
  if (!public_key) return std::nullopt;
  const auto sk = codec::base64url_decode(record->sk);
  // An "sk" shorter than its 12-byte nonce cannot be split.
  if (!sk || sk->size() < crypto::kAes256GcmNonceSize) return std::nullopt;
  const auto key = seal_key(phone_secret);
  if (!key) return std::nullopt;
  const std::span<const std::uint8_t> all(*sk);
  auto plain = crypto::aes256gcm_open(key->span(), all.first(crypto::kAes256GcmNonceSize),
                                      *public_key, all.subspan(crypto::kAes256GcmNonceSize));
  // Even when authentic, the secret key must be exactly 32 bytes.
  if (!plain || plain->size() != kKeySize) return std::nullopt;
  const auto derived = crypto::x25519_public_key(plain->span());
  // Catches a valid secret key sealed under the right associated data that does not belong to this
  // public key. The comparison runs in constant time.
  if (!derived || !crypto::constant_time_equal(*derived, *public_key)) return std::nullopt;
  return ExtKeyPair{std::move(*plain), *public_key};
}

}  // namespace pelmoran::ext_unlock

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quick_store/pin_wrap.hpp"
#include "secret/secret_bytes.hpp"

namespace pelmoran::store {

// What one look at the TPM found.
enum class TpmPresence : std::uint8_t {
  kUsable,
  // None here, one refused to this user, or not a TPM 2.0: looking again will not change that.
  kAbsent,
  // It did not answer for now: a transport error, a deadline, a TPM that asked to be retried or
  // yielded. Worth looking again later.
  kNotNow,
};

// A key that the TPM made: its public half, and the key file's content (the TPM's wrapped private
// part and the public part), which only the app writes.
struct NewKey {
  std::vector<std::uint8_t> public_blob;
  std::vector<std::uint8_t> key_blob;
};

// The TPM-held key "Pelmoran-QuickUnlock" to which the record's secrets are wrapped: an RSA-2048
// key that only decrypts, and only under the usage authorization of the PIN, with the TPM's
// dictionary-attack protection on. At most one exists; making it again replaces it.
class PlatformKey {
 public:
  virtual ~PlatformKey() = default;
  // Looks at the TPM once, now; the backend decides how often.
  virtual TpmPresence probe_tpm() = 0;
  // Makes the key under the 32-byte usage authorization: its public half as an RSA public blob
  // and what its file holds. Writes nothing: until save_tpm_key, no key of the name exists.
  virtual std::optional<NewKey> create_tpm_key(std::span<const std::uint8_t> usage_auth) = 0;
  // Writes the key file (replacing any), under store_lock, so that only a keep that still counts
  // leaves a key. False when it could not be written; then none is left.
  virtual bool save_tpm_key(std::span<const std::uint8_t> key_blob) = 0;
  // Decrypts RSA-OAEP (SHA-256, empty label) ciphertexts with the key under one usage
  // authorization, in order, on one connection to the TPM, stopping at the first that does not
  // open: a wrong PIN is judged once.
  virtual quick_store::KeyPlaintexts decrypt(std::span<const std::uint8_t> usage_auth,
                                             std::span<const quick_store::Bytes> ciphertexts) = 0;
  // Whether the key exists; asks no TPM.
  virtual bool key_exists() = 0;
  // Deletes the key when it exists; no TPM, no key and a failed deletion are all quiet.
  virtual void delete_tpm_key() = 0;
};

}  // namespace pelmoran::store

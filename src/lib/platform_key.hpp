#pragma once

namespace pelmoran::store {

// The TPM-held key "Pelmoran-QuickUnlock" to which the record's secrets are wrapped.
class PlatformKey {
 public:
  virtual ~PlatformKey() = default;
  // Deletes the key when it exists; no TPM, no key and a failed deletion are all quiet.
  virtual void delete_tpm_key() = 0;
};

}  // namespace pelmoran::store

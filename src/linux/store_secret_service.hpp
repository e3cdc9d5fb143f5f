#pragma once

#include "linux/store_protector.hpp"
#include "random/random.hpp"

namespace pelmoran::store {

// AES-256-GCM under a per-user 32-byte key kept in the Secret Service (libsecret), the store's
// label as associated data; the blob is nonce ‖ ciphertext ‖ tag. The key is made on the first
// seal when the default collection is unlocked. It never prompts: a locked keyring, a missing
// service or collection is kKeyUnavailable, and there is no fallback to a key kept elsewhere.
class SecretServiceProtector final : public StoreProtector {
 public:
  explicit SecretServiceProtector(Random& random) : random_(random) {}

  std::expected<std::vector<std::uint8_t>, ProtectError> protect_bytes(
      std::string_view label, std::span<const std::uint8_t> plaintext) override;
  std::expected<secret::SecretBytes, ProtectError> unprotect_bytes(
      std::string_view label, std::span<const std::uint8_t> blob) override;

 private:
  Random& random_;
};

// For the clean-up run, which deletes every file sealed under the key (the quick-unlock record,
// the phone pairing and the extension's key): deletes the key's items from the keyring, so that
// none is left behind. An item in a locked collection stays, as unlocking it would prompt; so
// does every item when the service cannot be reached. True when none is left.
bool forget_user_key();

}  // namespace pelmoran::store

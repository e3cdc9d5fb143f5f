#pragma once

#include <chrono>
#include <filesystem>

#include "linux/store_protector.hpp"
#include "random/random.hpp"

namespace pelmoran::store {

// The bound on one request to the keyring's helper, from its start to its end. libsecret's own
// D-Bus calls each give up after 25 s, and a request makes several, so the app never waits
// longer than it did when it made them itself; a keyring that answers at all answers in
// milliseconds.
inline constexpr std::chrono::milliseconds kKeyringTimeout{std::chrono::seconds(25)};

// The keyring's helper beside the program.
std::filesystem::path keyring_helper();

// AES-256-GCM under a per-user 32-byte key kept in the Secret Service, the store's label as
// associated data; the blob is nonce ‖ ciphertext ‖ tag. The key is made on the first seal when
// the default collection is unlocked. It never prompts: a locked keyring, a missing service or
// collection is kKeyUnavailable, and there is no fallback to a key kept elsewhere. The keyring is
// reached through the helper at `helper` (keyring_key_reply.hpp), so that libsecret never runs
// in the app; the sealing stays here. A helper that cannot start, does not answer within
// `timeout` or answers anything but a reply is kKeyUnavailable too, and one line says why.
class SecretServiceProtector final : public StoreProtector {
 public:
  explicit SecretServiceProtector(Random& random, std::filesystem::path helper = keyring_helper(),
                                  std::chrono::milliseconds timeout = kKeyringTimeout)
      : random_(random), helper_(std::move(helper)), timeout_(timeout) {}

  std::expected<std::vector<std::uint8_t>, ProtectError> protect_bytes(
      std::string_view label, std::span<const std::uint8_t> plaintext) override;
  std::expected<secret::SecretBytes, ProtectError> unprotect_bytes(
      std::string_view label, std::span<const std::uint8_t> blob) override;

 private:
  Random& random_;
  std::filesystem::path helper_;
  std::chrono::milliseconds timeout_;
};

// For the clean-up run, which deletes every file sealed under the key (the quick-unlock record,
// the phone pairing and the extension's key): deletes the key's items from the keyring, so that
// none is left behind. An item in a locked collection stays, as unlocking it would prompt; so
// does every item when the service or the helper cannot be reached. True when none is left.
bool forget_user_key(const std::filesystem::path& helper = keyring_helper(),
                     std::chrono::milliseconds timeout = kKeyringTimeout);

}  // namespace pelmoran::store

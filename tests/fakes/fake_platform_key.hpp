#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "fakes/software_rsa.hpp"
#include "quick/platform_key.hpp"

namespace pelmoran::testing {

// The platform key in software: each creation makes the next of two RSA keys and remembers the
// usage authorization, which decryption then demands as a TPM would. A scripted failure answers
// the next decryptions in place of the key (nothing: the key answers that one itself).
class FakePlatformKey final : public store::PlatformKey {
 public:
  store::TpmPresence probe_tpm() override {
    ++probes;
    if (on_probe) on_probe();
    return presence;
  }

  std::optional<store::NewKey> create_tpm_key(std::span<const std::uint8_t> usage_auth) override {
    if (on_create) on_create();
    std::lock_guard lock(mutex_);
    ++creations;
    if (fail_creation) return std::nullopt;
    made_ = (current_ + 1) % 2;
    made_auth_.assign(usage_auth.begin(), usage_auth.end());
    return store::NewKey{keys()[made_].public_blob(), {static_cast<std::uint8_t>(made_)}};
  }

  // The key that the blob names becomes the one the TPM opens with.
  bool save_tpm_key(std::span<const std::uint8_t> key_blob) override {
    std::lock_guard lock(mutex_);
    ++saves;
    if (fail_save || key_blob.size() != 1 || key_blob[0] != made_) return false;
    current_ = made_;
    auth_ = made_auth_;
    present = true;
    return true;
  }

  std::expected<secret::SecretBytes, quick_store::PinUnwrapError> decrypt(
      std::span<const std::uint8_t> usage_auth, std::span<const std::uint8_t> ciphertext) override {
    if (on_decrypt) on_decrypt();
    std::lock_guard lock(mutex_);
    ++decryptions;
    if (!script.empty()) {
      const auto failure = script.front();
      script.erase(script.begin());
      if (failure) return std::unexpected(*failure);
    }
    if (!present) return std::unexpected(quick_store::PinUnwrapError::kGone);
    if (!std::equal(usage_auth.begin(), usage_auth.end(), auth_.begin(), auth_.end())) {
      return std::unexpected(quick_store::PinUnwrapError::kWrong);
    }
    auto plain = keys()[current_].decrypt(ciphertext);
    if (!plain) return std::unexpected(quick_store::PinUnwrapError::kGone);
    return std::move(*plain);
  }

  bool key_exists() override { return present; }

  void delete_tpm_key() override {
    present = false;
    ++deletions;
  }

  std::atomic<store::TpmPresence> presence = store::TpmPresence::kUsable;
  std::atomic<int> probes = 0;
  // Runs inside each look at the TPM.
  std::function<void()> on_probe;
  bool fail_creation = false;
  bool fail_save = false;
  // Failures that the next decryptions give, in order.
  std::vector<std::optional<quick_store::PinUnwrapError>> script;
  // Runs inside each creation, as another request arriving while the TPM works would.
  std::function<void()> on_create;
  // Runs inside each decryption, while the TPM would be working.
  std::function<void()> on_decrypt;
  std::atomic<bool> present = true;
  std::atomic<int> deletions = 0;
  std::atomic<int> creations = 0;
  std::atomic<int> saves = 0;
  std::atomic<int> decryptions = 0;

 private:
  static const std::vector<SoftwareRsa>& keys() {
    static const std::vector<SoftwareRsa> pool(2);
    return pool;
  }

  std::mutex mutex_;
  std::size_t current_ = 0;
  std::vector<std::uint8_t> auth_;
  std::size_t made_ = 0;
  std::vector<std::uint8_t> made_auth_;
};

}  // namespace pelmoran::testing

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
// the next ciphertexts in place of the key (nothing: the key answers that one itself); as the TPM
// does, the key stops at the first that fails.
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

  quick_store::KeyPlaintexts decrypt(std::span<const std::uint8_t> usage_auth,
                                     std::span<const quick_store::Bytes> ciphertexts) override {
    if (on_decrypt) on_decrypt();
    std::lock_guard lock(mutex_);
    ++uses;
    quick_store::KeyPlaintexts done;
    for (const auto ciphertext : ciphertexts) {
      ++decryptions;
      if (!script.empty()) {
        const auto failure = script.front();
        script.erase(script.begin());
        done.failure = failure;
      }
      if (!done.failure && !present) done.failure = quick_store::PinUnwrapError::kGone;
      if (!done.failure &&
          !std::equal(usage_auth.begin(), usage_auth.end(), auth_.begin(), auth_.end())) {
        done.failure = quick_store::PinUnwrapError::kWrong;
      }
      auto plain = done.failure ? std::nullopt : keys()[current_].decrypt(ciphertext);
      if (!done.failure && !plain) done.failure = quick_store::PinUnwrapError::kGone;
      if (done.failure) break;
      done.opened.push_back(std::move(*plain));
    }
    return done;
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
  // Runs inside each use of the key for decryptions, while the TPM would be working.
  std::function<void()> on_decrypt;
  std::atomic<bool> present = true;
  std::atomic<int> deletions = 0;
  std::atomic<int> creations = 0;
  std::atomic<int> saves = 0;
  // Each use of the key for decryptions, and each ciphertext that it was asked to open.
  std::atomic<int> uses = 0;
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

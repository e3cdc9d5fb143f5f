#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "linux/store_protector.hpp"

namespace pelmoran::testing {

// A readable stand-in for the user-bound key: the blob is "sealed:" + label + ":" + plaintext.
// `key_available` false answers as a locked keyring does.
class FakeStoreProtector final : public store::StoreProtector {
 public:
  // Set by a test while other threads read it.
  std::atomic<bool> key_available = true;
  // Runs at each protection of an available key, on the caller's thread; set only while no
  // other thread protects.
  std::function<void()> on_protect;
  // Runs when a blob does not open, on the caller's thread, before the caller hears of it; set
  // only while no other thread unprotects.
  std::function<void()> on_refuse;
  // Each unprotection asked for, the key available or not.
  std::atomic<int> unprotects = 0;

  static std::string blob_of(std::string_view label, std::string_view plaintext) {
    return "sealed:" + std::string(label) + ":" + std::string(plaintext);
  }

  std::expected<std::vector<std::uint8_t>, store::ProtectError> protect_bytes(
      std::string_view label, std::span<const std::uint8_t> plaintext) override {
    if (!key_available) return std::unexpected(store::ProtectError::kKeyUnavailable);
    if (on_protect) on_protect();
    const auto blob = blob_of(
        label, std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    return std::vector<std::uint8_t>(blob.begin(), blob.end());
  }

  std::expected<secret::SecretBytes, store::ProtectError> unprotect_bytes(
      std::string_view label, std::span<const std::uint8_t> blob) override {
    ++unprotects;
    if (!key_available) return std::unexpected(store::ProtectError::kKeyUnavailable);
    const std::string head = blob_of(label, "");
    const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
    if (!text.starts_with(head)) {
      if (on_refuse) on_refuse();
      return std::unexpected(store::ProtectError::kRefused);
    }
    return secret::SecretBytes(blob.subspan(head.size()));
  }
};

}  // namespace pelmoran::testing

#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/primitives.hpp"
#include "quick/hello_provider.hpp"

namespace pelmoran::testing {

// A deterministic Hello: credentials exist by name once created, and a credential's signature
// of a challenge is the SHA-256 of its name and the challenge, so that signing again gives the
// same key. `during_prompt` runs while the "user" looks at a create or sign prompt.
class FakeHelloProvider final : public store::HelloProvider {
 public:
  bool supported = false;
  std::optional<store::HelloError> create_error;
  std::optional<store::HelloError> sign_error;
  bool empty_signature = false;
  std::function<void()> during_prompt;

  bool hello_supported() override { return supported; }

  std::expected<void, store::HelloError> hello_create_key(std::string_view name) override {
    note("create " + std::string(name));
    if (during_prompt) during_prompt();
    if (create_error) return std::unexpected(*create_error);
    std::lock_guard lock(mutex_);
    existing_.insert(std::string(name));
    return {};
  }

  std::expected<secret::SecretBytes, store::HelloError> hello_sign(
      std::string_view name, std::span<const std::uint8_t> challenge) override {
    note("sign " + std::string(name));
    {
      std::lock_guard lock(mutex_);
      if (!existing_.contains(std::string(name))) {
        return std::unexpected(store::HelloError::kNotFound);
      }
    }
    if (during_prompt) during_prompt();
    if (sign_error) return std::unexpected(*sign_error);
    if (empty_signature) return std::unexpected(store::HelloError::kFailed);
    const auto digest = crypto::sha256({crypto::as_bytes(name), challenge});
    return secret::SecretBytes(std::span<const std::uint8_t>(digest));
  }

  bool hello_key_exists(std::string_view name) override {
    std::lock_guard lock(mutex_);
    return existing_.contains(std::string(name));
  }

  void hello_delete_key(std::string_view name) override {
    note("delete " + std::string(name));
    std::lock_guard lock(mutex_);
    existing_.erase(std::string(name));
    deleted_.emplace_back(name);
  }

  // Removes a credential behind the app's back, as the user can in the system's settings.
  void remove_outside(const std::string& name) {
    std::lock_guard lock(mutex_);
    existing_.erase(name);
  }

  std::vector<std::string> deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<std::string> existing() const {
    std::lock_guard lock(mutex_);
    return existing_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::set<std::string> existing_;
  std::vector<std::string> deleted_;
  std::vector<std::string> calls_;
};

}  // namespace pelmoran::testing

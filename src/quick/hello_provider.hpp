#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "secret/secret_bytes.hpp"

namespace pelmoran::store {

// The failure of a Hello create or sign request.
enum class HelloError {
  kCancelled,  // the user dismissed the prompt or chose another way in
  kNotFound,   // no credential of that name
  kFailed,     // anything else
};

// The platform's biometric credential service. Create and sign block the calling thread until
// the user has answered, however long that takes: never call them on the main thread.
class HelloProvider {
 public:
  virtual ~HelloProvider() = default;
  // Reads the availability flag; never prompts or waits.
  virtual bool hello_supported() = 0;
  // Creates a credential of that name, replacing one of the same name.
  virtual std::expected<void, HelloError> hello_create_key(std::string_view name) = 0;
  // The credential's signature of the challenge, never empty.
  virtual std::expected<secret::SecretBytes, HelloError> hello_sign(
      std::string_view name, std::span<const std::uint8_t> challenge) = 0;
  virtual bool hello_key_exists(std::string_view name) = 0;
  // Deletes the credential of that name; every failure is ignored.
  virtual void hello_delete_key(std::string_view name) = 0;
};

// The process-wide availability flag: unknown until the start-up probe has answered.
enum class HelloAvailability : std::uint8_t { kUnknown = 0, kUnsupported = 1, kSupported = 2 };
HelloAvailability hello_availability();
// The body of "pelmoran-hello-check". Linux has no counterpart of the service: the answer is
// always "not supported".
void hello_check_probe();

// The provider of this platform: Hello is never supported, so nothing is created, signed or
// found, and there is nothing to delete.
class UnsupportedHelloProvider final : public HelloProvider {
 public:
  bool hello_supported() override;
  std::expected<void, HelloError> hello_create_key(std::string_view name) override;
  std::expected<secret::SecretBytes, HelloError> hello_sign(
      std::string_view name, std::span<const std::uint8_t> challenge) override;
  bool hello_key_exists(std::string_view name) override;
  void hello_delete_key(std::string_view name) override;
};

}  // namespace pelmoran::store

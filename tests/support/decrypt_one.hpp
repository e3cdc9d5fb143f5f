#pragma once

#include <expected>
#include <span>

#include "quick/platform_key.hpp"

namespace pelmoran::testing {

// One ciphertext through the platform key, as one use of it: its plaintext, or what stopped it.
inline std::expected<secret::SecretBytes, quick_store::PinUnwrapError> decrypt_one(
    store::PlatformKey& key, std::span<const std::uint8_t> usage_auth,
    std::span<const std::uint8_t> ciphertext) {
  const quick_store::Bytes ciphertexts[] = {ciphertext};
  auto done = key.decrypt(usage_auth, ciphertexts);
  if (done.opened.size() == 1 && !done.failure) return std::move(done.opened[0]);
  return std::unexpected(done.failure.value_or(quick_store::PinUnwrapError::kOther));
}

}  // namespace pelmoran::testing

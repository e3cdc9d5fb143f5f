#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "secret/secret_bytes.hpp"

namespace pelmoran::store {

enum class ProtectError {
  // The user's key cannot be reached now (no key service, a locked keyring): nothing can be
  // said about the blob, so a store must keep its file.
  kKeyUnavailable,
  // The key was there and the operation refused: for a blob, it does not open (another user's,
  // another label, damaged or foreign) and never will.
  kRefused,
};

// Seals a store file's bytes to the signed-in user. Each store passes a fixed label of its own,
// the same for sealing and opening, so that one store's blob never opens as another's file. No
// state, no files, no error detail; safe to call from any thread.
class StoreProtector {
 public:
  virtual ~StoreProtector() = default;
  virtual std::expected<std::vector<std::uint8_t>, ProtectError> protect_bytes(
      std::string_view label, std::span<const std::uint8_t> plaintext) = 0;
  virtual std::expected<secret::SecretBytes, ProtectError> unprotect_bytes(
      std::string_view label, std::span<const std::uint8_t> blob) = 0;
};

}  // namespace pelmoran::store

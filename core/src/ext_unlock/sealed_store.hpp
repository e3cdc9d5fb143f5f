#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "secret/secret_bytes.hpp"

namespace pelmoran::ext_unlock {

// A file whose content is protected for the current user, written atomically. The bridge keeps
// its key record in one; the platform layer supplies the real protection.
class SealedStore {
 public:
  virtual ~SealedStore() = default;
  // Why a load gave no plaintext.
  enum class NoPlaintext {
    kNone,            // no file, or one that did not open under the user's key (deleted by then)
    kKeyUnavailable,  // the key cannot be reached now, or the file cannot be read: kept as it is
  };
  virtual std::expected<secret::SecretBytes, NoPlaintext> load() = 0;
  // `save` in its two steps, so that no lock need be held while the user's key is asked for:
  // `seal` protects the bytes and touches no file (it may wait for the key service; none when they
  // cannot be protected now); `write` puts sealed bytes in the file's place (file work only).
  virtual std::optional<std::vector<std::uint8_t>> seal(
      std::span<const std::uint8_t> plaintext) = 0;
  virtual bool write(std::span<const std::uint8_t> sealed) = 0;
  // True once the protected bytes have replaced the file.
  bool save(std::span<const std::uint8_t> plaintext) {
    const auto sealed = seal(plaintext);
    return sealed && write(*sealed);
  }
  // Deletes the file and its temporary sibling; failures are ignored.
  virtual void clear() = 0;
};

}  // namespace pelmoran::ext_unlock

#pragma once

#include <expected>
#include <span>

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
  // True once the protected bytes have replaced the file.
  virtual bool save(std::span<const std::uint8_t> plaintext) = 0;
  // Deletes the file and its temporary sibling; failures are ignored.
  virtual void clear() = 0;
};

}  // namespace pelmoran::ext_unlock

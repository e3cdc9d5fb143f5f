#pragma once

#include <optional>
#include <span>

#include "secret/secret_bytes.hpp"

namespace pelmoran::ext_unlock {

// A file whose content is protected for the current user, written atomically. The bridge keeps
// its key record in one; the platform layer supplies the real protection.
class SealedStore {
 public:
  virtual ~SealedStore() = default;
  // The plaintext, or none when the file is missing, unreadable or does not open.
  virtual std::optional<secret::SecretBytes> load() = 0;
  // True once the protected bytes have replaced the file.
  virtual bool save(std::span<const std::uint8_t> plaintext) = 0;
  // Deletes the file and its temporary sibling; failures are ignored.
  virtual void clear() = 0;
};

}  // namespace pelmoran::ext_unlock

#include "secret/secret_bytes.hpp"

#include <sodium.h>

namespace pelmoran::secret {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void SecretBytes::clear() noexcept {
  wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void SecretString::wipe() noexcept {
  // Wipe the live buffer, then move an empty string back into the in-object buffer (freeing,
  // and so wiping, any heap block) and wipe that too: it may still hold an earlier short text.
  secret::wipe(data(), capacity());
  clear();
  shrink_to_fit();
  secret::wipe(data(), capacity());
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    ZeroingString::operator=(other);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    ZeroingString::operator=(std::move(other));
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

}  // namespace pelmoran::secret

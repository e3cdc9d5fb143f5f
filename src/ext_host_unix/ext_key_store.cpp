/*
 * Keeps one byte record in one file, sealed by the protector under its own label. Loading reads
 * and unprotects the file, and deletes it only when the protector answers kRefused. Saving
 * protects the bytes first, creates the parent folder with mode 0700, then replaces the file
 * atomically with mode 0600 through a temporary sibling.
 */
#include "ext_host_unix/ext_key_store.hpp"

#include <unistd.h>

#include "lib/atomic_file.hpp"
#include "lib/record_store.hpp"

namespace pelmoran::ext_host {

std::optional<secret::SecretBytes> ExtKeyStore::load() {
  const auto blob = files::read_regular_file(path_, files::Symlinks::kRefuse);
  if (!blob) return std::nullopt;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
  auto plaintext = protector_->unprotect_bytes(kExtKeyStoreLabel, bytes);
  if (plaintext) return std::move(*plaintext);
  if (plaintext.error() == store::ProtectError::kRefused) clear();
  return std::nullopt;
}

bool ExtKeyStore::save(std::span<const std::uint8_t> plaintext) {
  const auto blob = protector_->protect_bytes(kExtKeyStoreLabel, plaintext);
  if (!blob) return false;
  (void)files::create_folders(path_.parent_path(), 0700);
  return files::replace_file_atomically(path_, store::temp_sibling(path_),
                                        std::as_bytes(std::span(*blob)), 0600)
      .has_value();
}

void ExtKeyStore::clear() { store::delete_store_files(path_); }

}  // namespace pelmoran::ext_host

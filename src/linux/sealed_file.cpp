/*
 * Binds one store file's path to its label and a shared protector. Reads, writes and deletions go
 * to the store-file helpers, and sealing goes to the protector. load_checked turns read statuses
 * into load statuses and remembers the last unreadable error under a mutex. load narrows that
 * result for the SealedStore interface. sealed_file_for picks the label from the file name, and
 * user_protector hands out the one protector the process has.
 */
#include "linux/sealed_file.hpp"

#include <utility>

#include "linux/store_file.hpp"
#include "linux/store_secret_service.hpp"

namespace pelmoran::prox {

// `label_` is a view, so the label passed in must outlive the object; the two header constants do.
SealedFile::SealedFile(std::filesystem::path path, std::string_view label,
                       std::shared_ptr<store::StoreProtector> protector)
    : path_(std::move(path)), label_(label), protector_(std::move(protector)) {}

SealedLoad SealedFile::load_checked(const store::DeleteRefused& delete_refused) {
  auto read = store::read_sealed_file(*protector_, label_, path_, delete_refused);
  {
    // The unreadable file is kept and tried again on a timer: a line at every try would bury the
    // journal.
    std::lock_guard lock(reported_mutex_);
    // Reports only when the error differs from the one last reported.
    if (read.status == store::SealedRead::kUnreadable && read.error != reported_) {
      store::report_unreadable(label_, path_, read.error);
    }
    // Any status other than unreadable clears the record, so the same error after a good read is
    // reported again.
    reported_ = read.status == store::SealedRead::kUnreadable ? read.error : std::error_code();
  }
  switch (read.status) {
    case store::SealedRead::kOpened:
      return {std::move(read.plaintext), SealedLoadStatus::kLoaded};
    case store::SealedRead::kMissing:
      return {std::nullopt, SealedLoadStatus::kMissing};
    // A file that exists but cannot be read now is no proof that nothing is paired.
    case store::SealedRead::kUnreadable:
    case store::SealedRead::kKeyUnavailable:
      return {std::nullopt, SealedLoadStatus::kKeyUnavailable};
    case store::SealedRead::kRefusedAndDeleted:
      return {std::nullopt, SealedLoadStatus::kDeleted};
  }
  // Reached only for a status outside the enumerators: no plaintext, kMissing.
  return {};
}

std::expected<secret::SecretBytes, SealedFile::NoPlaintext> SealedFile::load() {
  auto loaded = load_checked();
  if (loaded.plaintext) return std::move(*loaded.plaintext);
  // kMissing and kDeleted both become kNone.
  return std::unexpected(loaded.status == SealedLoadStatus::kKeyUnavailable
                             ? NoPlaintext::kKeyUnavailable
                             : NoPlaintext::kNone);
}

std::optional<std::vector<std::uint8_t>> SealedFile::seal(std::span<const std::uint8_t> plaintext) {
  auto blob = protector_->protect_bytes(label_, plaintext);
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

bool SealedFile::write(std::span<const std::uint8_t> sealed) {
  return store::write_sealed_file(label_, path_, sealed);
}

void SealedFile::clear() { store::delete_store_files(path_); }

std::unique_ptr<SealedFile> sealed_file_for(const std::filesystem::path& path,
                                            std::shared_ptr<store::StoreProtector> protector) {
  const auto name = path.filename();
  if (name == kPairingFile) {
    return std::make_unique<SealedFile>(path, kPairingStoreLabel, std::move(protector));
  }
  if (name == kExtKeyFile) {
    return std::make_unique<SealedFile>(path, kExtKeyStoreLabel, std::move(protector));
  }
  return nullptr;
}

std::shared_ptr<store::StoreProtector> user_protector() {
  static SystemRandom random;
  // Both statics are built once, on first call, and `random` is static so that it outlives the
  // protector that holds it by reference.
  static const auto protector = std::make_shared<store::SecretServiceProtector>(random);
  return protector;
}

}  // namespace pelmoran::prox

#include "proximity/pairing_store.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "proximity/pairing_file.hpp"

namespace pelmoran::prox {

SealedPairingStore::Loaded SealedPairingStore::load_checked() {
  std::uint64_t written = 0;
  {
    const std::lock_guard held(writing_);
    written = written_;
  }
  // Read with no lock held: a file written or cleared since is not the one that failed.
  const auto clear_what_was_read = [&](std::span<const std::uint8_t> /*refused*/ = {}) {
    const std::lock_guard held(writing_);
    if (written_ == written) file_->clear();
  };
  // Wiped when it goes out of scope, on every path.
  const auto loaded = file_->load_checked(clear_what_was_read);
  if (!loaded.plaintext) {
    return {std::nullopt, loaded.status == SealedLoadStatus::kKeyUnavailable};
  }
  const std::string_view text(reinterpret_cast<const char*>(loaded.plaintext->data()),
                              loaded.plaintext->size());
  auto record = proximity::decode_pairing_record(text);
  if (!record) {
    clear_what_was_read();
    return {};
  }
  return {std::move(*record), false};
}

std::optional<proximity::SealedPairing> SealedPairingStore::seal(
    const proximity::PcPairingRecord& record) {
  const secret::SecretString text = proximity::encode_pairing_record(record);
  return file_->seal(text.bytes());
}

bool SealedPairingStore::write(const proximity::SealedPairing& sealed, std::uint64_t version) {
  const std::lock_guard held(writing_);
  if (version <= written_) return false;
  // A failed write leaves the file as it was, and the version last written with it.
  if (!file_->write(sealed)) return false;
  written_ = version;
  return true;
}

void SealedPairingStore::clear(std::uint64_t version) {
  const std::lock_guard held(writing_);
  if (version <= written_) return;
  written_ = version;
  file_->clear();
}

}  // namespace pelmoran::prox

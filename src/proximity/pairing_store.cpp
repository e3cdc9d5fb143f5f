#include "proximity/pairing_store.hpp"

#include <string_view>

#include "proximity/pairing_file.hpp"

namespace pelmoran::prox {

SealedPairingStore::Loaded SealedPairingStore::load_checked() {
  // Wiped when it goes out of scope, on every path.
  const auto loaded = file_->load_checked();
  if (!loaded.plaintext) {
    return {std::nullopt, loaded.status == SealedLoadStatus::kKeyUnavailable};
  }
  const std::string_view text(reinterpret_cast<const char*>(loaded.plaintext->data()),
                              loaded.plaintext->size());
  auto record = proximity::decode_pairing_record(text);
  if (!record) {
    file_->clear();
    return {};
  }
  return {std::move(*record), false};
}

bool SealedPairingStore::save(const proximity::PcPairingRecord& record) {
  const auto sealed = seal(record);
  if (!sealed) return false;
  const std::lock_guard held(writing_);
  changes_.fetch_add(1);
  return file_->write(*sealed);
}

void SealedPairingStore::clear() {
  const std::lock_guard held(writing_);
  changes_.fetch_add(1);
  file_->clear();
}

bool SealedPairingStore::save_unless_changed(const proximity::PcPairingRecord& record,
                                             std::uint64_t seen) {
  if (changes_.load() != seen) return false;
  const auto sealed = seal(record);
  if (!sealed) return false;
  const std::lock_guard held(writing_);
  if (changes_.load() != seen) return false;
  changes_.fetch_add(1);
  return file_->write(*sealed);
}

std::optional<std::vector<std::uint8_t>> SealedPairingStore::seal(
    const proximity::PcPairingRecord& record) {
  const secret::SecretString text = proximity::encode_pairing_record(record);
  return file_->seal(text.bytes());
}

}  // namespace pelmoran::prox

#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "prox/sealed_file.hpp"
#include "proximity/hooks.hpp"

// "phone-nearby.bin": the pairing with the user's phone, sealed to the user.
namespace pelmoran::prox {

class SealedPairingStore final : public proximity::PairingStore {
 public:
  explicit SealedPairingStore(std::unique_ptr<SealedFile> file) : file_(std::move(file)) {}

  struct Loaded {
    std::optional<proximity::PcPairingRecord> record;
    // The user's key could not be reached: the file, if any, is kept and may hold a pairing.
    bool key_unavailable = false;
  };
  // A file that does not open under an available key, or does not hold a record, is deleted.
  Loaded load_checked();

  std::optional<proximity::PcPairingRecord> load() override { return load_checked().record; }
  bool save(const proximity::PcPairingRecord& record) override;
  void clear() override {
    changes_.fetch_add(1);
    file_->clear();
  }

  // Raised by every save and clear: a load made with no lock held is stale once it moved.
  std::uint64_t changes() const { return changes_.load(); }

 private:
  std::unique_ptr<SealedFile> file_;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace pelmoran::prox

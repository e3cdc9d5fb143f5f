#pragma once

#include <optional>

#include "linux/sealed_file.hpp"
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
  void clear() override { file_->clear(); }

 private:
  std::unique_ptr<SealedFile> file_;
};

}  // namespace pelmoran::prox

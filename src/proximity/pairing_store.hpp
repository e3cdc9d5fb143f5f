#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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
  std::optional<proximity::SealedPairing> seal(const proximity::PcPairingRecord& record) override;
  bool write(const proximity::SealedPairing& sealed, std::uint64_t version) override;
  void clear(std::uint64_t version) override;

 private:
  std::unique_ptr<SealedFile> file_;
  std::mutex writing_;  // around the file work of every write and clear, never around sealing
  std::uint64_t written_ = 0;  // the version last written or cleared; under `writing_`
};

}  // namespace pelmoran::prox

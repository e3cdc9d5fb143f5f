#pragma once

#include <atomic>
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
  bool save(const proximity::PcPairingRecord& record) override;
  void clear() override;
  // Raised by every save, clear and reserve_save: a load made with no lock held is stale once it
  // moved.
  std::uint64_t changes() const override { return changes_.load(); }
  std::uint64_t reserve_save() override { return changes_.fetch_add(1) + 1; }
  // The check and the write are one step against the other writes; the record is sealed before,
  // with nothing held, so a clear or save that comes meanwhile never waits for the user's key.
  bool save_unless_changed(const proximity::PcPairingRecord& record, std::uint64_t seen) override;

 private:
  std::optional<std::vector<std::uint8_t>> seal(const proximity::PcPairingRecord& record);

  std::unique_ptr<SealedFile> file_;
  std::mutex writing_;  // around the file work of every save and clear, never around sealing
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace pelmoran::prox

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ext_unlock/sealed_store.hpp"

namespace pelmoran::testing {

// The file behind a fake sealed store, kept by the test after the store has been handed over.
struct FakeDisk {
  std::optional<std::vector<std::uint8_t>> file;
  bool refuse_saves = false;
  // The user's key is out of reach: nothing loads or saves, and the file stays.
  bool key_unavailable = false;
  int loads = 0;
  int saves = 0;
  int clears = 0;
  // Runs once, inside the next load, before it reads: what happens meanwhile on another thread.
  std::function<void()> during_load;
  // Runs once, inside the next save, while it seals (before anything is written).
  std::function<void()> during_seal;

  void put(std::string_view text) { file.emplace(text.begin(), text.end()); }
  std::string text() const { return file ? std::string(file->begin(), file->end()) : ""; }
};

class FakeSealedStore final : public ext_unlock::SealedStore {
 public:
  explicit FakeSealedStore(std::shared_ptr<FakeDisk> disk) : disk_(std::move(disk)) {}

  std::expected<secret::SecretBytes, NoPlaintext> load() override {
    ++disk_->loads;
    if (auto hook = std::exchange(disk_->during_load, nullptr)) hook();
    if (disk_->key_unavailable) return std::unexpected(NoPlaintext::kKeyUnavailable);
    if (!disk_->file) return std::unexpected(NoPlaintext::kNone);
    return secret::SecretBytes(*disk_->file);
  }
  std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) override {
    ++disk_->saves;
    if (auto hook = std::exchange(disk_->during_seal, nullptr)) hook();
    if (disk_->refuse_saves || disk_->key_unavailable) return std::nullopt;
    return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  }
  bool write(std::span<const std::uint8_t> sealed) override {
    disk_->file.emplace(sealed.begin(), sealed.end());
    return true;
  }
  void clear() override {
    ++disk_->clears;
    disk_->file.reset();
  }

 private:
  std::shared_ptr<FakeDisk> disk_;
};

}  // namespace pelmoran::testing

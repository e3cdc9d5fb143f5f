#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ext_unlock/sealed_store.hpp"
#include "lib/store_protector.hpp"

namespace pelmoran::ext_host {

// The protection label of "phone-nearby-ext.bin", used by no other file.
inline constexpr std::string_view kExtKeyStoreLabel = "pelmoran/phone-nearby-ext-record/v01";
static_assert(kExtKeyStoreLabel.size() == 36);

// "phone-nearby-ext.bin": the bridge's key record, sealed to the user and replaced atomically.
// A file that the user's key refuses is deleted; an unavailable key deletes nothing.
class ExtKeyStore final : public ext_unlock::SealedStore {
 public:
  ExtKeyStore(std::filesystem::path path, std::shared_ptr<store::StoreProtector> protector)
      : path_(std::move(path)), protector_(std::move(protector)) {}

  std::optional<secret::SecretBytes> load() override;
  bool save(std::span<const std::uint8_t> plaintext) override;
  void clear() override;

 private:
  std::filesystem::path path_;
  std::shared_ptr<store::StoreProtector> protector_;
};

}  // namespace pelmoran::ext_host

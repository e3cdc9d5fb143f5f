#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "ext_unlock/sealed_store.hpp"
#include "linux/store_file.hpp"
#include "linux/store_protector.hpp"
#include "secret/secret_bytes.hpp"

// Phone nearby's two store files, each sealed to the user under a label of its own.
namespace pelmoran::prox {

inline constexpr char kPairingFile[] = "phone-nearby.bin";
inline constexpr char kExtKeyFile[] = "phone-nearby-ext.bin";

// Fixed for ever: a file sealed under another label no longer opens and is deleted.
inline constexpr std::string_view kPairingStoreLabel = "pelmoran/phone-nearby/pairing/v1";
inline constexpr std::string_view kExtKeyStoreLabel = "pelmoran/phone-nearby-ext/ext-key/v1";
static_assert(kPairingStoreLabel.size() == 32);
static_assert(kExtKeyStoreLabel.size() == 36);

enum class SealedLoadStatus {
  kLoaded,
  kMissing,         // no file
  kKeyUnavailable,  // the user's key cannot be reached now, or the file cannot be read: kept
  kDeleted,         // the key was there and the file does not open under it: deleted
};

struct SealedLoad {
  std::optional<secret::SecretBytes> plaintext;
  SealedLoadStatus status = SealedLoadStatus::kMissing;
};

// One sealed store file: the file itself and its temporary sibling (the extension replaced by
// "tmp"). Writes go to the sibling (mode 0600, flushed) and are renamed over the file, so a reader
// sees the old content or the new, never a mix. Callers serialise writes on one file; a load may
// run beside another. A file that is there but cannot be read is named in one line, once for as
// long as it stays unreadable for the same reason, however often it is tried again.
class SealedFile final : public ext_unlock::SealedStore {
 public:
  SealedFile(std::filesystem::path path, std::string_view label,
             std::shared_ptr<store::StoreProtector> protector);

  std::expected<secret::SecretBytes, NoPlaintext> load() override;
  // `delete_refused`: as read_sealed_file takes it.
  SealedLoad load_checked(const store::DeleteRefused& delete_refused = {});
  std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) override;
  bool write(std::span<const std::uint8_t> sealed) override;
  void clear() override;

  const std::filesystem::path& path() const { return path_; }
  std::string_view label() const { return label_; }

 private:
  std::filesystem::path path_;
  std::string_view label_;
  std::shared_ptr<store::StoreProtector> protector_;
  std::mutex reported_mutex_;
  std::error_code reported_;  // why the file could not be read when last said; empty: nothing said
};

// The store of a file by its name in the local data folder ("phone-nearby.bin" or
// "phone-nearby-ext.bin"); none for any other name.
std::unique_ptr<SealedFile> sealed_file_for(const std::filesystem::path& path,
                                            std::shared_ptr<store::StoreProtector> protector);

// The user's key in the Secret Service, shared by every store of the process.
std::shared_ptr<store::StoreProtector> user_protector();

}  // namespace pelmoran::prox

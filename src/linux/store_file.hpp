#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "linux/store_protector.hpp"
#include "secret/secret_bytes.hpp"

// A store file sealed to the user under a label of its own, beside its temporary sibling: what
// quick unlock's record and Phone nearby's files share.
namespace pelmoran::store {

// The protection label of quick unlock's record file, used by no other file.
inline constexpr std::string_view kRecordStoreLabel = "pelmoran/quick-unlock-restart/v1";
static_assert(kRecordStoreLabel.size() == 32);

// The same path with its extension replaced by "tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// The plaintext of the file sealed under `label`, telling why nothing came. Only a file that does
// not open under an available key is deleted (kRefusedAndDeleted), by `delete_refused` when given,
// which is handed the bytes that did not open (a store whose writes may land meanwhile deletes
// only what it read). Says nothing: the caller decides how often a file that cannot be read is
// worth a line.
enum class SealedRead { kOpened, kMissing, kUnreadable, kKeyUnavailable, kRefusedAndDeleted };
struct SealedReadResult {
  std::optional<secret::SecretBytes> plaintext;
  SealedRead status = SealedRead::kUnreadable;
  std::error_code error;  // why a file that is there could not be read (kUnreadable)
};
using DeleteRefused = std::function<void(std::span<const std::uint8_t> refused)>;
SealedReadResult read_sealed_file(StoreProtector& protector, std::string_view label,
                                  const std::filesystem::path& path,
                                  const DeleteRefused& delete_refused = {});

// The line for a file under `label` that is there but could not be read, and is kept.
void report_unreadable(std::string_view label, const std::filesystem::path& path,
                       const std::error_code& error);

// True when the file now holds the plaintext sealed under `label`: written to the sibling with
// mode 0600 and flushed, then renamed over the file. A failed write removes what sits at the
// sibling; a failed rename leaves it. Either way the old file is as it was, and one line says why.
bool save_sealed_file(StoreProtector& protector, std::string_view label,
                      const std::filesystem::path& path, std::span<const std::uint8_t> plaintext);
// The writing half of save_sealed_file: `blob` is what the protector made for `label`.
bool write_sealed_file(std::string_view label, const std::filesystem::path& path,
                       std::span<const std::uint8_t> blob);

// Removes the file and then its sibling; a missing file is no error.
void delete_store_files(const std::filesystem::path& path);

}  // namespace pelmoran::store

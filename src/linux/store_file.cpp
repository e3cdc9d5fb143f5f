#include "linux/store_file.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "linux/atomic_file.hpp"

namespace pelmoran::store {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("tmp");
}

SealedReadResult read_sealed_file(StoreProtector& protector, std::string_view label,
                                  const std::filesystem::path& path) {
  const auto blob = files::read_regular_file(path, files::Symlinks::kRefuse);
  if (!blob) {
    return {std::nullopt, blob.error() == std::errc::no_such_file_or_directory
                              ? SealedRead::kMissing
                              : SealedRead::kUnreadable};
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
  auto plaintext = protector.unprotect_bytes(label, bytes);
  if (plaintext) return {std::move(*plaintext), SealedRead::kOpened};
  // An unavailable key says nothing about the file: it may open once the keyring is unlocked.
  if (plaintext.error() == ProtectError::kKeyUnavailable) {
    return {std::nullopt, SealedRead::kKeyUnavailable};
  }
  delete_store_files(path);
  return {std::nullopt, SealedRead::kRefusedAndDeleted};
}

bool save_sealed_file(StoreProtector& protector, std::string_view label,
                      const std::filesystem::path& path, std::span<const std::uint8_t> plaintext) {
  const auto blob = protector.protect_bytes(label, plaintext);
  if (!blob) return false;
  const auto temp = temp_sibling(path);
  // A failure here makes the write below fail on its own.
  (void)files::create_folders(path.parent_path(), kFolderMode);
  const auto written = files::write_file_synced(temp, std::as_bytes(std::span(*blob)), kFileMode,
                                                files::Symlinks::kRefuse);
  if (!written) {
    ::unlink(temp.c_str());
    return false;
  }
  // A failed rename leaves the sibling for the next save or deletion to replace.
  if (::rename(temp.c_str(), path.c_str()) != 0) return false;
  files::sync_parent_folder(path);
  return true;
}

void delete_store_files(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  ::unlink(temp_sibling(path).c_str());
}

}  // namespace pelmoran::store

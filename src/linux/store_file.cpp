/*
 * Reads and writes store files sealed by a StoreProtector under a per-store label.
 * read_sealed_file reads the regular file, refusing symlinks, opens it with the protector, and
 * deletes it only when the protector definitely refuses the blob. save_sealed_file seals the
 * plaintext and then write_sealed_file saves it through a fixed sibling with the "tmp" extension,
 * keeping that sibling when the final rename fails. The label also picks which feature name the
 * diagnostic lines carry.
 */
#include "linux/store_file.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"

namespace pelmoran::store {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The record belongs to quick unlock; every other sealed store to Phone nearby.
std::string_view context_of(std::string_view label) {
  return label == kRecordStoreLabel ? "quick unlock" : "Phone nearby";
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  // Replaces only the last extension: "phones.bin" gives "phones.tmp" and "record" gives
  // "record.tmp", so "x.a" and "x.b" share one sibling.
  return std::filesystem::path(path).replace_extension("tmp");
}

SealedReadResult read_sealed_file(StoreProtector& protector, std::string_view label,
                                  const std::filesystem::path& path,
                                  const DeleteRefused& delete_refused) {
  const auto blob = files::read_regular_file(path, files::Symlinks::kRefuse, files::kStoreLimit);
  if (!blob) {
    // Only ENOENT counts as missing here; ENOTDIR and every other error count as unreadable, with
    // the error kept for the caller.
    if (blob.error() == std::errc::no_such_file_or_directory) {
      return {std::nullopt, SealedRead::kMissing, {}};
    }
    return {std::nullopt, SealedRead::kUnreadable, blob.error()};
  }
  // A byte view over the read buffer, with no copy; it stays valid while `blob` lives.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
  auto plaintext = protector.unprotect_bytes(label, bytes);
  if (plaintext) return {std::move(*plaintext), SealedRead::kOpened, {}};
  // An unavailable key says nothing about the file: it may open once the keyring is unlocked.
  if (plaintext.error() == ProtectError::kKeyUnavailable) {
    return {std::nullopt, SealedRead::kKeyUnavailable, {}};
  }
  // A given callback receives the refused bytes and decides what to delete; without one, both the
  // file and its sibling are removed.
  if (delete_refused) {
    delete_refused(bytes);
  } else {
    delete_store_files(path);
  }
  return {std::nullopt, SealedRead::kRefusedAndDeleted, {}};
}

void report_unreadable(std::string_view label, const std::filesystem::path& path,
                       const std::error_code& error) {
  diag::report(context_of(label), "cannot read " + path.string() + ": " + files::describe(error) +
                                      "; it is left as it is");
}

bool save_sealed_file(StoreProtector& protector, std::string_view label,
                      const std::filesystem::path& path, std::span<const std::uint8_t> plaintext) {
  const auto blob = protector.protect_bytes(label, plaintext);
  // A failed seal returns false without writing anything and without a line from here.
  return blob && write_sealed_file(label, path, *blob);
}

bool write_sealed_file(std::string_view label, const std::filesystem::path& path,
                       std::span<const std::uint8_t> blob) {
  // A fixed sibling name rather than a unique one, so two concurrent saves of one store share a
  // temporary.
  const files::SavedFile file{path,
                              temp_sibling(path),
                              kFileMode,
                              kFolderMode,
                              context_of(label),
                              /*keep_temp_after_failed_rename=*/true};
  return files::save_file(file, std::as_bytes(blob)).has_value();
}

void delete_store_files(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  ::unlink(temp_sibling(path).c_str());
}

}  // namespace pelmoran::store

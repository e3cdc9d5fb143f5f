/*
 * Reads and writes sealed stores: files holding bytes that StoreProtector seals under a label.
 * read_sealed_file refuses links and oversized files, unseals the bytes and sorts the outcome. A
 * file that fails to unseal for any reason but an unavailable key is deleted with its temporary.
 * The record is the store under kRecordStoreLabel: load_record decodes it, and forget_record
 * removes it together with its Hello credential and TPM key.
 */
#include "lib/record_store.hpp"

#include <unistd.h>

#include <cstddef>
#include <system_error>
#include <utility>

#include "diag/diag.hpp"
#include "lib/atomic_file.hpp"

namespace pelmoran::store {
namespace {

// Folders and files are for the owner only: rwx for folders, rw for files.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The record belongs to quick unlock; every other sealed store to Phone nearby.
std::string_view context_of(std::string_view label) {
  return label == kRecordStoreLabel ? "quick unlock" : "Phone nearby";
}

// Views the bytes as characters without copying; the view is valid only while `bytes` lives.
std::string_view text_of(const secret::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  // Example: "store/quick.bin" gives "store/quick.tmp", and a name with no extension just gains
  // ".tmp".
  return std::filesystem::path(path).replace_extension("tmp");
}

std::expected<secret::SecretBytes, NoRecord> read_record_file(StoreProtector& protector,
                                                              const std::filesystem::path& path) {
  auto read = read_sealed_file(protector, kRecordStoreLabel, path);
  // Missing and refused files both mean there is no record. An unreadable file or an unavailable
  // key leave the file in place and give kUnavailable, so the caller can tell the two apart.
  switch (read.status) {
    case SealedRead::kOpened:
      return std::move(*read.plaintext);
    case SealedRead::kMissing:
    case SealedRead::kRefusedAndDeleted:
      return std::unexpected(NoRecord::kNone);
    case SealedRead::kUnreadable:
    case SealedRead::kKeyUnavailable:
      break;
  }
  return std::unexpected(NoRecord::kUnavailable);
}

SealedReadResult read_sealed_file(StoreProtector& protector, std::string_view label,
                                  const std::filesystem::path& path) {
  const auto blob = files::read_regular_file(path, files::Symlinks::kRefuse, files::kStoreLimit);
  if (!blob) {
    // Only an oversized file is reported; like every read failure it is left on disk, unlike a
    // file that fails to unseal.
    if (blob.error() == std::errc::file_too_large) {
      diag::report(context_of(label), "cannot read " + path.string() + ": " +
                                          files::describe(blob.error()) + "; it is left as it is");
    }
    // ENOENT is a missing file; every other failure is kUnreadable, whether a link in its place, a
    // folder or EFBIG.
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
  // Any other unsealing failure unlinks the file and its temporary.
  delete_store_files(path);
  return {std::nullopt, SealedRead::kRefusedAndDeleted};
}

std::expected<quick_store::QuickRecord, NoRecord> load_record(const StoreContext& context) {
  // The plaintext is wiped when it goes out of scope, on every path.
  const auto plaintext = read_record_file(*context.protector, context.record_path);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto record = quick_store::decode_record(text_of(*plaintext));
  // A record that does not decode, or that carries a version other than kRecordVersion, is
  // forgotten whole, TPM key included, and reported as no record.
  if (!record || record->v != quick_store::kRecordVersion) {
    forget_record(context);
    return std::unexpected(NoRecord::kNone);
  }
  return std::move(*record);
}

bool save_record(StoreProtector& protector, const std::filesystem::path& path,
                 const quick_store::QuickRecord& record) {
  // Wiped over its whole allocation when released.
  const secret::SecretString json = quick_store::encode_record(record);
  return save_sealed_file(protector, kRecordStoreLabel, path, json.bytes());
}

bool save_sealed_file(StoreProtector& protector, std::string_view label,
                      const std::filesystem::path& path, std::span<const std::uint8_t> plaintext) {
  // Nothing is written when sealing fails.
  const auto blob = protector.protect_bytes(label, plaintext);
  if (!blob) return false;
  // The fixed .tmp sibling is the temporary, the label picks the context named in diagnostics, and
  // the flagged option keeps a fully written temporary when its rename fails.
  const files::SavedFile file{path,
                              temp_sibling(path),
                              kFileMode,
                              kFolderMode,
                              context_of(label),
                              /*keep_temp_after_failed_rename=*/true};
  return files::save_file(file, std::as_bytes(std::span(*blob))).has_value();
}

void forget_record(const StoreContext& context) {
  // The record is read first so that the Hello credential it names can be deleted. A record that
  // cannot be read or decoded still has its files and TPM key removed.
  if (const auto plaintext = read_record_file(*context.protector, context.record_path)) {
    const auto record = quick_store::decode_record(text_of(*plaintext));
    if (record && record->hello) delete_hello_credential(context, record->hello->name);
  }
  delete_store_files(context.record_path);
  context.platform_key->delete_tpm_key();
}

void delete_hello_credential(const StoreContext& context, std::string_view name) {
  // Without a spawner or a provider the credential is left alone; the spawned task's result is
  // discarded.
  if (!context.spawn || !context.hello_provider) return;
  (void)context.spawn(HelloDeleteTask{std::string(name), context.hello_provider});
}

// Unlink errors are ignored, such as a file that is already gone.
void delete_store_files(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  ::unlink(temp_sibling(path).c_str());
}

}  // namespace pelmoran::store

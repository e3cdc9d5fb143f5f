#include "quick/record_store.hpp"

#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "linux/atomic_file.hpp"

namespace pelmoran::store {
namespace {

std::string_view text_of(const secret::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<secret::SecretBytes, NoRecord> read_record_file(StoreProtector& protector,
                                                              const std::filesystem::path& path) {
  auto read = read_sealed_file(protector, kRecordStoreLabel, path);
  switch (read.status) {
    case SealedRead::kOpened:
      return std::move(*read.plaintext);
    case SealedRead::kMissing:
    case SealedRead::kRefusedAndDeleted:
      return std::unexpected(NoRecord::kNone);
    case SealedRead::kUnreadable:
      // Read on the user's actions, never on a timer: an outsized file is named at each read.
      if (read.error == std::errc::file_too_large) {
        report_unreadable(kRecordStoreLabel, path, read.error);
      }
      break;
    case SealedRead::kKeyUnavailable:
      break;
  }
  return std::unexpected(NoRecord::kUnavailable);
}

std::expected<quick_store::QuickRecord, NoRecord> load_record(const StoreContext& context) {
  // The plaintext is wiped when it goes out of scope, on every path.
  const auto plaintext = read_record_file(*context.protector, context.record_path);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto record = quick_store::decode_record(text_of(*plaintext));
  if (!record || record->v != quick_store::kRecordVersion) {
    forget_record(context);
    return std::unexpected(NoRecord::kNone);
  }
  return std::move(*record);
}

std::expected<void, SaveFailure> save_record(StoreProtector& protector,
                                             const std::filesystem::path& path,
                                             const quick_store::QuickRecord& record) {
  // Wiped over its whole allocation when released.
  const secret::SecretString json = quick_store::encode_record(record);
  const auto blob = protector.protect_bytes(kRecordStoreLabel, json.bytes());
  if (!blob) return std::unexpected(SaveFailure::kKeyService);
  if (!write_sealed_file(kRecordStoreLabel, path, *blob)) {
    return std::unexpected(SaveFailure::kFile);
  }
  return {};
}

void forget_record(const StoreContext& context) {
  if (const auto plaintext = read_record_file(*context.protector, context.record_path)) {
    const auto record = quick_store::decode_record(text_of(*plaintext));
    if (record && record->hello) delete_hello_credential(context, record->hello->name);
  }
  delete_store_files(context.record_path);
  delete_owed_misses(context.record_path);
  context.platform_key->delete_tpm_key();
}

std::filesystem::path owed_misses_path(const std::filesystem::path& record_path) {
  return std::filesystem::path(record_path).replace_extension("owed");
}

std::optional<std::uint32_t> read_owed_misses(const std::filesystem::path& record_path) {
  // A few digits: anything longer is not the app's.
  constexpr std::size_t kLimit = 16;
  const auto text =
      files::read_regular_file(owed_misses_path(record_path), files::Symlinks::kRefuse, kLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return 0;
    return std::nullopt;
  }
  std::string_view digits(*text);
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  std::uint32_t misses = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), misses);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return misses;
}

bool write_owed_misses(const std::filesystem::path& record_path, std::uint32_t misses) {
  const std::filesystem::path path = owed_misses_path(record_path);
  const std::string text = std::to_string(misses) + "\n";
  const files::SavedFile file{path, std::filesystem::path(path) += ".tmp", 0600, 0700,
                              "quick unlock"};
  return files::save_file(file, std::as_bytes(std::span(text))).has_value();
}

void delete_owed_misses(const std::filesystem::path& record_path) {
  const std::filesystem::path path = owed_misses_path(record_path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(std::filesystem::path(path) += ".tmp", ignored);
}

void delete_hello_credential(const StoreContext& context, std::string_view name) {
  if (!context.spawn || !context.hello_provider) return;
  (void)context.spawn(HelloDeleteTask{std::string(name), context.hello_provider});
}

}  // namespace pelmoran::store

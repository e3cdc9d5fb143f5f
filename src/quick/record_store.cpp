#include "quick/record_store.hpp"

#include <cstddef>
#include <utility>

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
  context.platform_key->delete_tpm_key();
}

void delete_hello_credential(const StoreContext& context, std::string_view name) {
  if (!context.spawn || !context.hello_provider) return;
  (void)context.spawn(HelloDeleteTask{std::string(name), context.hello_provider});
}

}  // namespace pelmoran::store

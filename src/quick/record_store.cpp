#include "quick/record_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "codec/codec.hpp"
#include "crypto/primitives.hpp"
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

namespace {

// The owed-misses file's text: a count, and the record file's digest once it is tied to it.
struct OwedText {
  std::uint32_t misses = 0;
  std::string_view tied_to;
};

std::optional<OwedText> parse_owed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  OwedText owed;
  if (const auto space = text.find(' '); space != text.npos) {
    owed.tied_to = text.substr(space + 1);
    text = text.substr(0, space);
    constexpr std::size_t kHexDigest = 2 * std::tuple_size_v<crypto::Digest>;
    if (owed.tied_to.size() != kHexDigest || !codec::hex_decode(owed.tied_to)) return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), owed.misses);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return owed;
}

// The hex SHA-256 of the record file's bytes; an empty text when there is no file.
std::optional<std::string> record_digest(const std::filesystem::path& record_path) {
  const auto bytes =
      files::read_regular_file(record_path, files::Symlinks::kRefuse, files::kStoreLimit);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::nullopt;
  }
  return codec::hex_encode(crypto::sha256({crypto::as_bytes(*bytes)}));
}

bool save_owed_text(const std::filesystem::path& record_path, const std::string& text) {
  const std::filesystem::path path = owed_misses_path(record_path);
  const files::SavedFile file{.target = path,
                              .temp = std::filesystem::path(path) += ".tmp",
                              .mode = 0600,
                              .folder_mode = 0700,
                              .context = "quick unlock",
                              .unique_temp = true};
  return files::save_file(file, std::as_bytes(std::span(text))).has_value();
}

}  // namespace

std::optional<std::uint32_t> read_owed_misses(const std::filesystem::path& record_path) {
  // A count and a digest: anything longer is not the app's.
  constexpr std::size_t kLimit = 128;
  const auto text =
      files::read_regular_file(owed_misses_path(record_path), files::Symlinks::kRefuse, kLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return 0;
    return std::nullopt;
  }
  const auto owed = parse_owed(*text);
  if (!owed) return std::nullopt;
  if (owed->tied_to.empty()) return owed->misses;
  const auto digest = record_digest(record_path);
  if (!digest) return std::nullopt;
  return *digest == owed->tied_to ? owed->misses : 0;
}

bool write_owed_misses(const std::filesystem::path& record_path, std::uint32_t misses) {
  return save_owed_text(record_path, std::to_string(misses) + "\n");
}

bool tie_owed_misses(const std::filesystem::path& record_path) {
  const auto misses = read_owed_misses(record_path);
  if (!misses) return false;
  // Nothing owed: a file left tied to an older record stays 0 however the record changes.
  if (*misses == 0) return true;
  const auto digest = record_digest(record_path);
  if (!digest || digest->empty()) return false;
  return save_owed_text(record_path, std::to_string(*misses) + " " + *digest + "\n");
}

void delete_owed_misses(const std::filesystem::path& record_path) {
  const std::filesystem::path path = owed_misses_path(record_path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(std::filesystem::path(path) += ".tmp", ignored);
}

OwedMissesLock::OwedMissesLock(const std::filesystem::path& record_path) {
  const std::filesystem::path folder = record_path.parent_path();
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

OwedMissesLock::~OwedMissesLock() {
  if (fd_ >= 0) ::close(fd_);
}

void delete_hello_credential(const StoreContext& context, std::string_view name) {
  if (!context.spawn || !context.hello_provider) return;
  (void)context.spawn(HelloDeleteTask{std::string(name), context.hello_provider});
}

}  // namespace pelmoran::store

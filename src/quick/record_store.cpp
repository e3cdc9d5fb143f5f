#include "quick/record_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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

std::string digest_of(crypto::Bytes bytes) { return codec::hex_encode(crypto::sha256({bytes})); }

// The hex SHA-256 of the record file's bytes; an empty text when there is no file.
std::optional<std::string> record_digest(const std::filesystem::path& record_path) {
  const auto bytes =
      files::read_regular_file(record_path, files::Symlinks::kRefuse, files::kStoreLimit);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::nullopt;
  }
  return digest_of(crypto::as_bytes(*bytes));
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

std::optional<std::string> find_dead_record(StoreProtector& protector,
                                            const std::filesystem::path& path) {
  std::string refused;
  const auto read =
      read_sealed_file(protector, kRecordStoreLabel, path,
                       [&](std::span<const std::uint8_t> bytes) { refused = digest_of(bytes); });
  switch (read.status) {
    case SealedRead::kMissing:
      return std::string();
    case SealedRead::kRefusedAndDeleted:
      return refused;
    case SealedRead::kOpened:
    case SealedRead::kUnreadable:
    case SealedRead::kKeyUnavailable:
      break;
  }
  return std::nullopt;
}

bool give_up_dead_record(const std::filesystem::path& path, std::string_view found) {
  // A save since (under the turn, which the look did not hold) left other bytes, or a file where
  // there was none: that record, and the key it needs, stay.
  if (record_digest(path) != found) return false;
  if (!found.empty()) delete_store_files(path);
  return true;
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
                                             const quick_store::QuickRecord& record,
                                             quick::Keeper* keeper) {
  // Wiped over its whole allocation when released.
  const secret::SecretString json = quick_store::encode_record(record);
  const auto blob = protector.protect_bytes(kRecordStoreLabel, json.bytes());
  if (!blob) return std::unexpected(SaveFailure::kKeyService);
  const std::function<bool()> write = [&] {
    return write_sealed_file(kRecordStoreLabel, path, *blob);
  };
  if (!(keeper != nullptr ? keeper->write_unless_wiped(write) : write())) {
    return std::unexpected(SaveFailure::kFile);
  }
  return {};
}

void forget_record(const StoreContext& context) {
  // Only a platform that can make a Hello credential needs the record read, through the key
  // service, to find one; on Linux a forget never waits for the keyring.
  if (!context.hello_provider || !context.hello_provider->hello_supported()) {
    // Nothing to find.
  } else if (const auto plaintext = read_record_file(*context.protector, context.record_path)) {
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

// The owed-misses file's text: a right PIN's reset when one is owed, a count, and the record
// file's digest once it is tied to it.
struct OwedText {
  OwedOnFile owed;
  std::string_view tied_to;
};

std::optional<std::uint32_t> parse_count(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<OwedText> parse_owed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  OwedText owed;
  if (const auto space = text.find(' '); space != text.npos) {
    owed.tied_to = text.substr(space + 1);
    text = text.substr(0, space);
    constexpr std::size_t kHexDigest = 2 * std::tuple_size_v<crypto::Digest>;
    if (owed.tied_to.size() != kHexDigest || !codec::hex_decode(owed.tied_to)) return std::nullopt;
  }
  if (text.starts_with('r')) {
    const auto comma = text.find(',');
    if (comma == text.npos) return std::nullopt;
    owed.owed.reset_to = parse_count(text.substr(1, comma - 1));
    if (!owed.owed.reset_to) return std::nullopt;
    text = text.substr(comma + 1);
  }
  const auto misses = parse_count(text);
  if (!misses) return std::nullopt;
  owed.owed.misses = *misses;
  return owed;
}

std::string owed_text(const OwedOnFile& owed) {
  std::string text;
  if (owed.reset_to) text = "r" + std::to_string(*owed.reset_to) + ",";
  return text + std::to_string(owed.misses);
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

std::optional<OwedOnFile> read_owed(const std::filesystem::path& record_path) {
  // A reset, a count and a digest: anything longer is not the app's.
  constexpr std::size_t kLimit = 128;
  const auto text =
      files::read_regular_file(owed_misses_path(record_path), files::Symlinks::kRefuse, kLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return OwedOnFile{};
    return std::nullopt;
  }
  const auto owed = parse_owed(*text);
  if (!owed) return std::nullopt;
  if (owed->tied_to.empty()) return owed->owed;
  const auto digest = record_digest(record_path);
  if (!digest) return std::nullopt;
  return *digest == owed->tied_to ? owed->owed : OwedOnFile{};
}

std::optional<std::uint32_t> read_owed_misses(const std::filesystem::path& record_path) {
  const auto owed = read_owed(record_path);
  if (!owed) return std::nullopt;
  return owed->misses;
}

bool write_owed(const std::filesystem::path& record_path, const OwedOnFile& owed) {
  return save_owed_text(record_path, owed_text(owed) + "\n");
}

bool write_owed_misses(const std::filesystem::path& record_path, std::uint32_t misses) {
  return write_owed(record_path, OwedOnFile{std::nullopt, misses});
}

bool tie_owed_misses(const std::filesystem::path& record_path) {
  const auto owed = read_owed(record_path);
  if (!owed) return false;
  // Nothing owed: a file left tied to an older record stays so however the record changes.
  if (owed->misses == 0 && !owed->reset_to) return true;
  const auto digest = record_digest(record_path);
  if (!digest || digest->empty()) return false;
  return save_owed_text(record_path, owed_text(*owed) + " " + *digest + "\n");
}

void delete_owed_misses(const std::filesystem::path& record_path) {
  const std::filesystem::path path = owed_misses_path(record_path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(std::filesystem::path(path) += ".tmp", ignored);
}

OwedMissesLock::OwedMissesLock(const std::filesystem::path& record_path,
                               std::chrono::milliseconds bound) {
  const std::filesystem::path folder = record_path.parent_path();
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Tried, never waited on: another process of the user's may hold it for as long as it likes.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ::close(fd_);
  fd_ = -1;
  missed_ = true;
}

OwedMissesLock::~OwedMissesLock() {
  if (fd_ >= 0) ::close(fd_);
}

void delete_hello_credential(const StoreContext& context, std::string_view name) {
  if (!context.spawn || !context.hello_provider) return;
  (void)context.spawn(HelloDeleteTask{std::string(name), context.hello_provider});
}

}  // namespace pelmoran::store

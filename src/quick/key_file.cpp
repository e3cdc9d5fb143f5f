/*
 * Reads, writes and deletes a key file at a given path, staging writes through a sibling whose
 * extension is "tmp". A save goes through files::save_file, and a failed save unlinks both paths.
 * A read refuses symlinks and caps the size at files::kKeyFileLimit, and key_file_error_class
 * turns its error into kGone or kFailed.
 */
#include "quick/key_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;

std::filesystem::path temp_of(const std::filesystem::path& file) {
  // Works on a copy, so "dir/k.blob" gives "dir/k.tmp", and a name with no extension gains ".tmp".
  return std::filesystem::path(file).replace_extension("tmp");
}

}  // namespace

bool key_file_exists(const std::filesystem::path& file) {
  struct stat status {};
  // lstat rather than stat, so a symlink reports its own mode and fails S_ISREG.
  return ::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void delete_key_file(const std::filesystem::path& file) {
  ::unlink(file.c_str());
  ::unlink(temp_of(file).c_str());
}

bool save_key_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  const auto saved =
      files::save_file({file, temp_of(file), 0600, 0700, "quick unlock"}, std::as_bytes(bytes));
  // A rename that failed after the write leaves the old key, which no record may meet now.
  if (!saved) delete_key_file(file);
  return saved.has_value();
}

std::expected<std::string, PinUnwrapError> read_key_file(const std::filesystem::path& file) {
  auto content = files::read_regular_file(file, files::Symlinks::kRefuse, files::kKeyFileLimit);
  if (!content) {
    // A missing file is the ordinary no-key case, so it goes unreported.
    if (content.error() != std::errc::no_such_file_or_directory) {
      diag::report("quick unlock",
                   "cannot read " + file.string() + ": " + files::describe(content.error()));
    }
    return std::unexpected(key_file_error_class(content.error()));
  }
  return std::move(*content);
}

PinUnwrapError key_file_error_class(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory ||
      error == std::errc::too_many_symbolic_link_levels || error == std::errc::file_too_large ||
      error == std::errc::invalid_argument || error == std::errc::no_such_device_or_address) {
    return PinUnwrapError::kGone;
  }
  return PinUnwrapError::kFailed;
}

}  // namespace pelmoran::tpm

#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "quick_store/pin_wrap.hpp"

// The platform key's file, as the app alone reads, writes and deletes it: the TPM helper gets its
// content in the request and gives a new one back in its reply.
namespace pelmoran::tpm {

// Whether the key file is there: a regular file, never a link's target.
bool key_file_exists(const std::filesystem::path& file);
// Deletes the key file and its temporary sibling; a failure is quiet.
void delete_key_file(const std::filesystem::path& file);
// Writes it atomically, 0600 in a 0700 folder; a failure is said in one line and leaves none.
bool save_key_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
// Its content for a take; a file that cannot be read is the class key_file_error_class gives it,
// and said in one line unless it is missing.
std::expected<std::string, quick_store::PinUnwrapError> read_key_file(
    const std::filesystem::path& file);

// What a key file that cannot be read means for a take: one that is missing, a link, over its
// size limit or not a regular file (a socket refuses to open) never will be read (kGone); any
// other error, a file that cannot be read now among them, is kFailed.
quick_store::PinUnwrapError key_file_error_class(const std::error_code& error);

}  // namespace pelmoran::tpm

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmoran::shell {

// The name a download gets when what the page suggests names nothing.
inline constexpr std::string_view kFallbackDownloadName = "download";

// The name proposed in the save dialog: the last component of `suggested`, the fallback for an
// empty name, "." and "..", and cut to `name_max` bytes where it is longer, keeping its
// extension and never splitting a UTF-8 sequence.
std::string proposed_download_name(std::string_view suggested, std::size_t name_max);

}  // namespace pelmoran::shell

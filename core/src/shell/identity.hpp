#pragma once

#include <string_view>

#include "shell/version.hpp"

// The application's identity, which names its folders, its single-instance bus name and the
// token in the vault window's user agent.
namespace pelmoran::shell {

inline constexpr std::string_view kProductName = "Pelmoran";
inline constexpr std::string_view kIdentifier = "com.pelmoran.desktop";
inline constexpr std::string_view kPackageName = "pelmoran-desktop";
inline constexpr std::string_view kAuthors = "Brenthold";
inline constexpr std::string_view kDescription =
    "Pelmoran desktop app: opens your own Pelmoran vault in a window";

}  // namespace pelmoran::shell

#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

// Starting with the desktop session through an XDG autostart entry that runs the program with
// "--hidden": machine-wide in the first $XDG_CONFIG_DIRS folder when this process may write there,
// else in the user's own $XDG_CONFIG_HOME.
namespace pelmoran::autostart {

inline constexpr char kEntryName[] = "com.pelmoran.desktop.desktop";

// The entry's text; `program` is quoted as the Desktop Entry rules ask.
std::string desktop_entry(const std::filesystem::path& program);

std::filesystem::path system_entry_path();
std::filesystem::path user_entry_path();

std::expected<bool, std::error_code> is_enabled();
std::expected<void, std::error_code> enable(const std::filesystem::path& program);
std::expected<void, std::error_code> disable();

// Points the entries that exist at `program` when they start another (an earlier build, another
// install), as the browsers' manifests are; creates none, and leaves alone an entry that the
// desktop was told not to start. A machine-wide entry that cannot be rewritten gets the user's own
// in its place, unless the user has one.
std::expected<void, std::error_code> refresh(const std::filesystem::path& program);

// The running executable, as the entry names it.
std::filesystem::path current_program();

}  // namespace pelmoran::autostart

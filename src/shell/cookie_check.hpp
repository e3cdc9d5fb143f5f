#pragma once

#include <optional>
#include <string>

// The cookie database's check with SQLite itself: run only in the cookie check's helper, so that
// the tray maps no SQLite of its own.
namespace pelmoran::tray {

// What is wrong with the database at `path`, read only and never written: none when it is
// usable, absent or empty (a new database), or when it cannot be told (busy, a journal to roll
// back first, not a regular file), which is left to libsoup.
std::optional<std::string> cookie_database_damage(const std::string& path);

}  // namespace pelmoran::tray

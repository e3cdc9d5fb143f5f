#pragma once

#include <optional>
#include <string>

// The vault's cookie database as WebKit's network process keeps it (libsoup, SQLite). libsoup
// writes it without syncing (`PRAGMA synchronous = OFF`), so a power cut can leave it damaged,
// and libsoup then only warns and keeps nothing: every start would sign the user out for good.
namespace pelmoran::tray {

// What is wrong with the database at `path`, read only and never written: none when it is
// usable, absent or empty (a new database), or when it cannot be told (busy, a journal to roll
// back first, not a regular file), which is left to libsoup.
std::optional<std::string> cookie_store_damage(const std::string& path);

// Moves the database at `path` and its journals aside, each to the same name with ".bad" after
// the database's name, replacing an older copy. The error text, or none.
std::optional<std::string> set_cookie_store_aside(const std::string& path);

}  // namespace pelmoran::tray

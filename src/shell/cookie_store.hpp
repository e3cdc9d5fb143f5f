#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// The vault's cookie database as WebKit's network process keeps it (libsoup, SQLite). libsoup
// writes it without syncing (`PRAGMA synchronous = OFF`), so a power cut can leave it damaged,
// and libsoup then only warns and keeps nothing: every start would sign the user out for good.
namespace pelmoran::tray {

// The cookie check's bound, from its start to its end: SQLite reads a cookie database of a few
// hundred kilobytes in milliseconds, and a start waits for it.
inline constexpr std::chrono::milliseconds kCookieCheckTimeout{std::chrono::seconds(10)};

// What is wrong with the database at `path` (cookie_check.hpp says what counts), as the cookie
// check's helper beside the program finds it: SQLite runs there, not in the tray.
std::optional<std::string> cookie_store_damage(const std::string& path);
// The same through the helper at `helper`. One that cannot start, does not answer within
// `timeout` or answers anything but a reply is said in one line, and the database counts as
// undamaged, as one that SQLite cannot judge does: the start goes on, and libsoup has its say.
std::optional<std::string> cookie_store_damage(const std::string& path,
                                               const std::filesystem::path& helper,
                                               std::chrono::milliseconds timeout);

// Moves the database at `path` and its journals aside, each to the same name with ".bad" after
// the database's name, replacing an older copy. The error text, or none.
std::optional<std::string> set_cookie_store_aside(const std::string& path);

}  // namespace pelmoran::tray

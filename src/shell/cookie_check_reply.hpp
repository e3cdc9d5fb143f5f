#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What the cookie check's helper answers the tray: one line on the socket that is its standard
// input, "ok" for a database that libsoup may open as it is, "damaged " and what SQLite said of
// it otherwise; then it ends with 0. No SQLite here: the tray links this and not that.
namespace pelmoran::tray {

// Beside the program's other helpers.
inline constexpr char kCookieCheckName[] = "pelmoran-cookie-check";

// SQLite's own words for the damage run to a few dozen bytes; the tray's line keeps at most this.
inline constexpr std::size_t kDamageTextLimit = 400;
// The longest reply, its line end included.
inline constexpr std::size_t kCheckReplyLimit = sizeof("damaged ") - 1 + kDamageTextLimit + 1;

// The line for `damage` (none: "ok"), its text on one line of printable bytes and cut to the
// limit (never inside a UTF-8 sequence).
std::string encode_check_reply(const std::optional<std::string>& damage);

struct CheckReply {
  // What is wrong with the database; none when nothing is.
  std::optional<std::string> damage;
};
// The reply that `line` is, exactly as encode_check_reply writes one; none for anything else.
std::optional<CheckReply> decode_check_reply(std::string_view line);

}  // namespace pelmoran::tray

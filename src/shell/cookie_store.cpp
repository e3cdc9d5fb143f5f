/*
 * Asks the separate helper process for the cookie database's verdict, and moves a damaged database
 * aside. ask runs the helper with the path as its one argument, a bounded reply size and a
 * timeout, then decodes the reply. cookie_store_damage turns every failure to get a reply into one
 * reported line and no damage, so the start goes on. set_cookie_store_aside renames the database
 * and its SQLite companions to ".bad" names.
 */
#include "shell/cookie_store.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

#include "diag/diag.hpp"
#include "linux/folders.hpp"
#include "linux/helper_process.hpp"
#include "shell/cookie_check_reply.hpp"

namespace pelmoran::tray {
namespace {

// Beside the database, SQLite's journal (rollback) and its write-ahead log with its index.
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

// The helper's reply, or why there is none.
std::expected<CheckReply, std::string> ask(const std::string& path,
                                           const std::filesystem::path& helper,
                                           std::chrono::milliseconds timeout) {
  // The name that error texts give the helper, as in "the check answered garbage".
  constexpr std::string_view kWho = "the check";
  const auto received = helper::exchange(
      {helper, {path}, {}, helper::kNoEnvironment, kCheckReplyLimit, timeout, kWho});
  if (!received) return std::unexpected(received.error());
  auto reply = decode_check_reply(
      std::string_view(reinterpret_cast<const char*>(received->data()), received->size()));
  // A reply that decode_check_reply rejects becomes an error, not a verdict.
  if (!reply) return std::unexpected(helper::answered_garbage(kWho));
  return std::move(*reply);
}

}  // namespace

std::optional<std::string> cookie_store_damage(const std::string& path) {
  return cookie_store_damage(path, folders::helper_folder() / kCookieCheckName,
                             kCookieCheckTimeout);
}

std::optional<std::string> cookie_store_damage(const std::string& path,
                                               const std::filesystem::path& helper,
                                               std::chrono::milliseconds timeout) {
  auto reply = ask(path, helper, timeout);
  if (!reply) {
    diag::report("vault window", "cannot check the saved sign-ins: " + reply.error());
    return std::nullopt;
  }
  return std::move(reply->damage);
}

std::optional<std::string> set_cookie_store_aside(const std::string& path) {
  // For example, "cookies.sqlite" goes to "cookies.sqlite.bad", and its "-journal" goes to
  // "cookies.sqlite.bad-journal".
  const std::string bad = path + ".bad";
  // An older copy's journals would pass for the new copy's.
  for (const char* companion : kCompanions) {
    // The empty companion is the database itself. It is skipped here because its rename below
    // replaces the older copy anyway.
    if (*companion != '\0') (void)::unlink((bad + companion).c_str());
  }
  for (const char* companion : kCompanions) {
    const std::string from = path + companion;
    // A companion that does not exist is skipped. Any other failure stops at once, even after
    // earlier files have moved.
    if (::rename(from.c_str(), (bad + companion).c_str()) != 0 && errno != ENOENT) {
      return "cannot move " + from + " aside: " + std::strerror(errno);
    }
  }
  return std::nullopt;
}

}  // namespace pelmoran::tray

#include "shell/cookie_check_reply.hpp"

#include "linux/helper_process.hpp"

namespace pelmoran::tray {
namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kDamaged = "damaged ";
// Said when SQLite's words come to nothing printable: the line still says why.
constexpr std::string_view kNoWords = "the integrity check failed";

}  // namespace

std::string encode_check_reply(const std::optional<std::string>& damage) {
  if (!damage) return std::string(kOk) + '\n';
  // SQLite's words may name the database's own tables and indexes: whatever bytes they hold come
  // back as UTF-8 without controls (a byte that is not UTF-8 as U+FFFD).
  return std::string(kDamaged) + helper::printable_words(*damage, kDamageTextLimit, kNoWords) +
         '\n';
}

std::optional<CheckReply> decode_check_reply(std::string_view received) {
  const auto line = helper::reply_line(received, kCheckReplyLimit);
  if (!line) return std::nullopt;
  if (*line == kOk) return CheckReply{};
  const auto damage = helper::words_after(*line, kDamaged, kDamageTextLimit);
  if (!damage) return std::nullopt;
  return CheckReply{std::string(*damage)};
}

}  // namespace pelmoran::tray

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
  std::string text = helper::printable_words(*damage, kDamageTextLimit);
  if (text.find_first_not_of(' ') == std::string::npos) text = kNoWords;
  return std::string(kDamaged) + text + '\n';
}

std::optional<CheckReply> decode_check_reply(std::string_view line) {
  if (line.size() > kCheckReplyLimit || !line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  if (line == kOk) return CheckReply{};
  if (!line.starts_with(kDamaged)) return std::nullopt;
  line.remove_prefix(kDamaged.size());
  if (line.empty() || !helper::are_printable_words(line, kDamageTextLimit)) return std::nullopt;
  return CheckReply{std::string(line)};
}

}  // namespace pelmoran::tray

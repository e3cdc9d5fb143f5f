#include "shell/cookie_check_reply.hpp"

#include "text/utf8.hpp"

namespace pelmoran::tray {
namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kDamaged = "damaged ";
// Said when SQLite's words come to nothing printable: the line still says why.
constexpr std::string_view kNoWords = "the integrity check failed";

// A line end or a terminal's control character (C0, DEL or C1) would reach the tray's
// diagnostics line.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string encode_check_reply(const std::optional<std::string>& damage) {
  if (!damage) return std::string(kOk) + '\n';
  // SQLite's words may name the database's own tables and indexes: whatever bytes they hold come
  // back as UTF-8 without controls (a byte that is not UTF-8 as U+FFFD).
  std::string text;
  for (const char32_t c : text::decode_utf8_lossy(*damage)) {
    text::append_utf8(text, control(c) ? U' ' : c);
  }
  if (text.size() > kDamageTextLimit) {
    std::size_t end = kDamageTextLimit;
    // Back to the first byte of the sequence that the limit would cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
  }
  if (text.find_first_not_of(' ') == std::string::npos) text = kNoWords;
  return std::string(kDamaged) + text + '\n';
}

std::optional<CheckReply> decode_check_reply(std::string_view line) {
  if (line.size() > kCheckReplyLimit || !line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  if (!text::is_valid_utf8(line)) return std::nullopt;
  for (const char32_t c : text::decode_utf8_lossy(line)) {
    if (control(c)) return std::nullopt;
  }
  if (line == kOk) return CheckReply{};
  if (!line.starts_with(kDamaged)) return std::nullopt;
  line.remove_prefix(kDamaged.size());
  if (line.empty() || line.size() > kDamageTextLimit) return std::nullopt;
  return CheckReply{std::string(line)};
}

}  // namespace pelmoran::tray

// The parts of the pipe protocol that the native-messaging host shares with the app, apart from
// the ops, so that the host maps none of the bridge's crypto.
#include <sys/un.h>

#include "ext_unlock/pipe_protocol.hpp"

namespace pelmoran::ext_unlock {

std::string uid_text(std::uint32_t uid) { return std::to_string(uid); }

bool uid_text_fit_for_socket(std::string_view text) {
  constexpr std::string_view kNoUser = "4294967295";
  if (text.empty() || text.size() > kNoUser.size()) return false;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  // Equal lengths of digits without leading zeros compare as their values.
  return text.size() < kNoUser.size() || text < kNoUser;
}

std::optional<std::string> ext_socket_path(std::optional<std::string_view> runtime_dir,
                                           std::string_view uid) {
  if (!runtime_dir || !runtime_dir->starts_with('/') || !uid_text_fit_for_socket(uid)) {
    return std::nullopt;
  }
  std::string path(*runtime_dir);
  if (!path.ends_with('/')) path += '/';
  path += kSocketPrefix;
  path += uid;
  // sun_path holds the path and its terminating NUL.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

ReplyMembers ext_error_reply(std::string_view id, std::string_view code) {
  ReplyMembers reply;
  reply.emplace(JsonText("id"), JsonText(id));
  reply.emplace(JsonText("error"), json_string(code));
  return reply;
}

secret::SecretString write_reply_line(const ReplyMembers& reply) {
  secret::SecretString line = write_members(reply);
  line.push_back('\n');
  return line;
}

void wipe_key_field(ReplyMembers& reply) {
  const auto it = reply.find(std::string_view("k"));
  if (it == reply.end() || !it->second.view().starts_with('"')) return;
  it->second.wipe();
  it->second = JsonText("\"\"");
}

}  // namespace pelmoran::ext_unlock

#include "ext_bridge/host_relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ext_unlock/pipe_line.hpp"
#include "ext_unlock/pipe_protocol.hpp"
#include "linux/fd.hpp"

namespace pelmoran::ext_host {
namespace {

// A socket connected to the app, or none: missing (no app), refused, or still busy after five
// tries a second apart.
io::Fd connect_to(const std::string& path, std::chrono::milliseconds busy_wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    io::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return {};
    int result;
    do {
      result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return socket;
    // A full backlog is the busy pipe: every other failure means no app.
    if (errno != EAGAIN) return {};
    std::this_thread::sleep_for(busy_wait);
  }
  return {};
}

}  // namespace

std::optional<PipeTarget> own_pipe_target() {
  auto path = user_socket_path();
  auto server = rules_for_own_peer(/*same_session=*/false);
  if (!path || !server) return std::nullopt;
  return PipeTarget{std::move(*path), std::move(*server)};
}

ext_unlock::ReplyMembers relay_extension_message(std::string_view body,
                                                 const std::optional<PipeTarget>& target,
                                                 RelayTimes times) {
  using ext_unlock::ext_error_reply;
  if (body.size() > kMaxBodyBytes) return ext_error_reply("null", "bad");
  ext_unlock::JsonText id("null");
  ext_unlock::JsonText line;
  {
    // The parsed request holds the key in wiping buffers only, and goes with this scope.
    auto request = ext_unlock::read_json_top(body);
    if (!request || !request->is_object) return ext_error_reply("null", "bad");
    if (const auto it = request->members.find(std::string_view("id"));
        it != request->members.end()) {
      id = it->second;
    }
    line = std::move(request->canonical);
  }
  line.push_back('\n');

  const auto no_app = [&] { return ext_error_reply(id.view(), "no_app"); };
  if (!target) return no_app();
  io::Fd socket = connect_to(target->socket_path, times.busy_wait);
  // The request, which may carry the extension's key, goes only to our own app.
  if (!socket || !peer_passes(socket.get(), target->server)) return no_app();
  if (!io::send_all(socket.get(), std::string_view(line.data(), line.size()),
                    std::chrono::steady_clock::now() + times.reply_timeout)) {
    return no_app();
  }
  auto answer = ext_unlock::read_pipe_line(socket.get(),
                                           std::chrono::steady_clock::now() + times.reply_timeout);
  socket.reset();
  if (!answer) return no_app();
  auto reply = ext_unlock::read_json_top(answer->view());
  if (!reply || !reply->is_object) return ext_error_reply(id.view(), "bad");
  reply->members[ext_unlock::JsonText("id")] = std::move(id);
  return std::move(reply->members);
}

}  // namespace pelmoran::ext_host

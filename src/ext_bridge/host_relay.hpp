#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ext_bridge/peer.hpp"
#include "ext_unlock/pipe_protocol.hpp"

// One extension message carried from the native-messaging host to the running app and back.
namespace pelmoran::ext_host {

inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr int kConnectAttempts = 5;
inline constexpr std::chrono::milliseconds kBusyWait{1000};
inline constexpr std::chrono::seconds kReplyTimeout{35};

// Where the app listens and what must serve there. Absent when this user has no usable socket.
struct PipeTarget {
  std::string socket_path;
  PeerRules server;
};

// How long the relay waits: for a busy socket between tries, and for the app's reply.
struct RelayTimes {
  std::chrono::milliseconds busy_wait = kBusyWait;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
};
static_assert(RelayTimes{}.busy_wait == std::chrono::seconds(1) &&
              RelayTimes{}.reply_timeout == std::chrono::seconds(35));

// This user's socket, served by this executable for this uid; none when either is unknown.
std::optional<PipeTarget> own_pipe_target();

// The reply to one message body: the app's reply object with the message's "id" (as written,
// whatever JSON it holds), or an error
// reply "bad" (not a JSON object, or the app's answer is not one) or "no_app" (no socket, a
// server that is not our own app for this user, no reply within 35 s). The request goes out only
// after the server has passed the check.
ext_unlock::ReplyMembers relay_extension_message(std::string_view body,
                                                 const std::optional<PipeTarget>& target,
                                                 RelayTimes times = {});

}  // namespace pelmoran::ext_host

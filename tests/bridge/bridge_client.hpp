#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "linux/fd.hpp"

namespace pelmoran::testing {

// A raw client of the extension socket, for tests that play the host themselves.
inline io::Fd connect_raw(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return fd;
}

inline bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything until the server closes; "" when it closed without a word.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request line out, everything back.
inline std::string round_trip(const std::string& path, std::string_view line) {
  auto fd = connect_raw(path);
  if (!fd) return "<no connection>";
  // A server that refuses the peer may close before the line is even sent: what it said (nothing)
  // is still what is read.
  if (!send_text(fd.get(), line) && errno != EPIPE && errno != ECONNRESET) return "<no connection>";
  return read_to_end(fd.get());
}

}  // namespace pelmoran::testing

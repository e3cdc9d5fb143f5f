/*
 * Sends and receives on a socket against one shared deadline, and frames messages with a four-byte
 * length. Each send and recv is MSG_DONTWAIT, and on EAGAIN waits through wait_for with whatever
 * time is left, so one deadline bounds a whole exchange of several calls. send_frame writes the
 * big-endian length and then the payload through send_all. receive_frame reads the header and then
 * the payload through receive_exactly, into a buffer sized from the header once the size passed
 * the caller's limit.
 */
#include "linux/fd.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace pelmoran::io {
namespace {

// Rounds the time left up to whole milliseconds, so 1.2 ms left waits 2 ms rather than 1 and poll
// does not give up before the deadline. A passed deadline gives 0, which makes poll only check
// readiness once. The clamp keeps a far deadline within poll's int.
int poll_timeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
}

// Exactly `out.size()` bytes; false on an end, an error or the deadline.
bool receive_exactly(int fd, std::span<std::uint8_t> out, Deadline deadline) {
  while (!out.empty()) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) {
      out = out.subspan(static_cast<std::size_t>(n));
      continue;
    }
    // A zero count is the peer's orderly close, so the bytes still missing will never come.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd, POLLIN, deadline)) return false;
  }
  return true;
}

}  // namespace

bool wait_for(int fd, short events, Deadline deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    // The timeout is taken again on each pass, so a retry after EINTR waits only for what is left
    // of the deadline.
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, std::span<const std::uint8_t> bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    // A zero count with bytes still to send ends the loop as a failure instead of retrying
    // forever.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

bool send_frame(int fd, std::span<const std::uint8_t> bytes, Deadline deadline) {
  // Four header bytes can announce at most UINT32_MAX, so a larger payload is refused before
  // anything is sent.
  if (bytes.size() > UINT32_MAX) return false;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const std::uint8_t header[4] = {
      static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  return send_all(fd, header, deadline) && send_all(fd, bytes, deadline);
}

std::optional<secret::SecretBytes> receive_frame(int fd, std::size_t limit, Deadline deadline) {
  std::uint8_t header[4];
  if (!receive_exactly(fd, header, deadline)) return std::nullopt;
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | header[3];
  // Checked before the buffer is made, so an announced size above `limit` never allocates. For
  // example, header 00 00 01 00 is 256 bytes.
  if (size > limit) return std::nullopt;
  secret::SecretBytes bytes(size);
  if (!receive_exactly(fd, bytes.span(), deadline)) return std::nullopt;
  return bytes;
}

}  // namespace pelmoran::io

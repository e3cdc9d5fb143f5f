/*
 * Sends a whole buffer over a socket without ever blocking in send, waiting in poll for room until
 * a deadline; each partial send moves the offset on.
 */
#include "ext_bridge/fd.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace pelmoran::ext_host {

bool send_all(int fd, const char* bytes, std::size_t size,
              std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_DONTWAIT keeps each send from blocking even on a blocking socket, so only the poll below
    // waits, bounded by the deadline.
    const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Rounded up, so 0.4 ms left still polls for 1 ms rather than failing early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLOUT, 0};
    const int ready =
        ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace pelmoran::ext_host

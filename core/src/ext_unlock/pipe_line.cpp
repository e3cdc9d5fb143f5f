#include "ext_unlock/pipe_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "ext_unlock/pipe_protocol.hpp"

namespace pelmoran::ext_unlock {
namespace {

constexpr std::size_t kChunkBytes = 512;
constexpr std::size_t kLineCapacity = 4608;

// Milliseconds left until the deadline, rounded up, 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Wipes the chunk on every way out.
struct Chunk {
  std::array<char, kChunkBytes> bytes{};
  ~Chunk() { secret::wipe(bytes.data(), bytes.size()); }
};

}  // namespace

std::string_view to_string(LineError error) {
  switch (error) {
    case LineError::kTimedOut:
      return "timed out";
    case LineError::kTooLong:
      return "line too long";
    case LineError::kReadFailed:
      return "read failed";
  }
  return "unknown";
}

std::expected<secret::SecretString, LineError> read_pipe_line(
    int fd, std::chrono::steady_clock::time_point deadline) {
  // The line's storage wipes itself whatever way it is released, a failure included.
  secret::SecretString line;
  line.reserve(kLineCapacity);
  // poll passes over a negative descriptor and would only wait out the deadline.
  if (fd < 0) return std::unexpected(LineError::kReadFailed);
  Chunk chunk;
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LineError::kReadFailed);
    }
    if (ready == 0) return std::unexpected(LineError::kTimedOut);
    if ((waiting.revents & POLLNVAL) != 0) return std::unexpected(LineError::kReadFailed);
    const ssize_t got = ::read(fd, chunk.bytes.data(), chunk.bytes.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // The other end went away: the line ends with what came before.
      if (errno == ECONNRESET || errno == EPIPE) return line;
      return std::unexpected(LineError::kReadFailed);
    }
    if (got == 0) return line;
    const std::string_view data(chunk.bytes.data(), static_cast<std::size_t>(got));
    const auto feed = data.find('\n');
    if (feed != std::string_view::npos) {
      line.append(data.substr(0, feed));
      if (line.size() > kMaxLineBytes) return std::unexpected(LineError::kTooLong);
      return line;
    }
    line.append(data);
    if (line.size() > kMaxLineBytes) return std::unexpected(LineError::kTooLong);
  }
}

}  // namespace pelmoran::ext_unlock

#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "secret/secret_bytes.hpp"

// Descriptors and the one framing of a process's messages over a socket, for both of its ends.
namespace pelmoran::io {

using Deadline = std::chrono::steady_clock::time_point;
// For an end that waits as long as its peer lives: the helper, which dies with the app.
inline constexpr Deadline kNoDeadline = Deadline::max();

// One owned file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` (poll's); false once `deadline` passed or poll failed.
bool wait_for(int fd, short events, Deadline deadline);

// Writes all of `bytes` to the socket `fd` before `deadline`; a peer that stops reading, goes
// away or does not take everything in time fails it. Never raises SIGPIPE.
bool send_all(int fd, std::span<const std::uint8_t> bytes, Deadline deadline);
inline bool send_all(int fd, std::string_view text, Deadline deadline) {
  return send_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, deadline);
}

// A frame: its length as four big-endian bytes, then that many bytes. An empty frame is a frame.
bool send_frame(int fd, std::span<const std::uint8_t> bytes, Deadline deadline);
// The next frame, into a buffer that wipes; nothing when the peer closed before or inside it,
// announced more than `limit` bytes, or did not send it all by `deadline`.
std::optional<secret::SecretBytes> receive_frame(int fd, std::size_t limit, Deadline deadline);

}  // namespace pelmoran::io

#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <utility>

namespace pelmoran::ext_host {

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

// Writes all of `bytes` to the socket `fd` before `deadline`; a peer that stops reading, goes
// away or does not take everything in time fails it. Never raises SIGPIPE.
bool send_all(int fd, const char* bytes, std::size_t size,
              std::chrono::steady_clock::time_point deadline);

}  // namespace pelmoran::ext_host

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/swtpm.hpp"

// A relay between a TPM client and swtpm on loopback that passes every command through, but once
// the TPM has answered a command of one code, does not pass the answer on: it cuts the client's
// connection (the transport failing after the command was sent), or holds it open, answering
// nothing more until the client goes (a transport that stalls). swtpm's transport speaks raw TPM
// commands on its server port and takes a locality before each on its control port, one above.
// It counts the commands of each code that the TPM answered.
namespace pelmoran::testing {

class CuttingTpmProxy {
 public:
  enum class After { kCut, kHold };
  // No command has it: every answer is passed on.
  static constexpr std::uint32_t kCutNothing = 0;
  CuttingTpmProxy(int tpm_port, std::uint32_t cut_after, After after = After::kCut)
      : tpm_port_(tpm_port), cut_(cut_after), after_(after) {
    std::random_device seed;
    for (int attempt = 0; attempt < 20 && data_ < 0; ++attempt) {
      const int port = 40000 + static_cast<int>(seed() % 10000) * 2;
      const int data = listen_on(port);
      const int control = data >= 0 ? listen_on(port + 1) : -1;
      if (control < 0) {
        if (data >= 0) ::close(data);
        continue;
      }
      data_ = data;
      control_ = control;
      port_ = port;
    }
    if (data_ < 0) return;
    threads_.emplace_back([this] { accept_loop(data_, tpm_port_, true); });
    threads_.emplace_back([this] { accept_loop(control_, tpm_port_ + 1, false); });
  }
  ~CuttingTpmProxy() {
    stopping_ = true;
    ::shutdown(data_, SHUT_RDWR);
    ::shutdown(control_, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    std::lock_guard lock(mutex_);
    for (auto& thread : connections_) thread.join();
    ::close(data_);
    ::close(control_);
  }
  CuttingTpmProxy(const CuttingTpmProxy&) = delete;
  CuttingTpmProxy& operator=(const CuttingTpmProxy&) = delete;

  bool running() const { return data_ >= 0; }
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }
  // How many connections were cut or held after the command.
  int cuts() const { return cuts_; }
  // Commands of `code` that the TPM answered.
  int commands(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    return commands_[code];
  }

 private:
  static int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool read_exactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd, into, size);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  static std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  }
  // One TPM message: a 10-byte header whose bytes 2 to 5 give the whole size.
  static bool read_message(int fd, std::vector<std::uint8_t>& message) {
    message.assign(10, 0);
    if (!read_exactly(fd, message.data(), 10)) return false;
    const std::uint32_t size = be32(message.data() + 2);
    if (size < 10 || size > 1u << 16) return false;
    message.resize(size);
    return read_exactly(fd, message.data() + 10, size - 10);
  }

  void accept_loop(int listener, int upstream_port, bool commands) {
    while (!stopping_) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client, upstream_port, commands] {
        const int upstream = connect_to(upstream_port);
        if (upstream >= 0) commands ? relay_commands(client, upstream) : relay(client, upstream);
        ::close(upstream);
        ::close(client);
      });
    }
  }

  void relay_commands(int client, int upstream) {
    std::vector<std::uint8_t> command;
    std::vector<std::uint8_t> response;
    while (read_message(client, command) && write_all(upstream, command) &&
           read_message(upstream, response)) {
      const std::uint32_t code = be32(command.data() + 6);
      {
        std::lock_guard lock(mutex_);
        ++commands_[code];
      }
      if (code == cut_) {
        ++cuts_;
        if (after_ == After::kHold) {
          std::uint8_t ignored[256];
          while (::read(client, ignored, sizeof ignored) > 0) {
          }
        }
        return;
      }
      if (!write_all(client, response)) return;
    }
  }

  static void relay(int a, int b) {
    std::uint8_t buffer[4096];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 ||
            ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          return;
        }
      }
    }
  }

  int tpm_port_;
  std::uint32_t cut_;
  After after_;
  int data_ = -1;
  int control_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  std::mutex mutex_;
  std::map<std::uint32_t, int> commands_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> connections_;
};

}  // namespace pelmoran::testing

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/keyring_session.hpp"

// A software TPM of the test's own on loopback, with a fresh state folder. Stopped orderly
// (TPM2_Shutdown, then the control channel's stop), since a TPM that just dies counts a
// dictionary-attack failure when it next starts.
namespace pelmoran::testing {

inline int run_and_wait(const std::vector<std::string>& argv) {
  pid_t pid = spawn_process(argv, -1, {"TSS2_LOG=all+none"});
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class SoftwareTpm {
 public:
  explicit SoftwareTpm(std::filesystem::path state) : state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    std::random_device seed;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = 20000 + static_cast<int>(seed() % 6000) * 2;
      if (port_answers(port_) || port_answers(port_ + 1)) continue;
      start();
      if (!serving()) stop_process(pid_);
    }
  }
  // Its state goes with the test's folder, so nothing asks for an orderly stop: ended at once,
  // without the two tools that an orderly stop starts.
  ~SoftwareTpm() { stop_process(pid_); }
  SoftwareTpm(const SoftwareTpm&) = delete;
  SoftwareTpm& operator=(const SoftwareTpm&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

  // Dictionary-attack protection with few tries and quick recovery, so that lockout and its end
  // take seconds.
  bool set_lockout(int max_tries, int recovery_secs) {
    return run_and_wait({"tpm2_dictionarylockout", "-T", tcti(), "-s", "-n",
                         std::to_string(max_tries), "-t", std::to_string(recovery_secs), "-l",
                         std::to_string(recovery_secs)}) == 0;
  }
  bool clear_lockout() { return run_and_wait({"tpm2_dictionarylockout", "-T", tcti(), "-c"}) == 0; }

  // A TPM that stops answering, connections still accepted, and one that answers again.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  // A client's command waits unread at the TPM: with the TPM paused, its client has connected and
  // waits for the answer. Read from the kernel's table of TCP sockets, which any user may read,
  // unlike the client's descriptors when it is not dumpable.
  bool has_unread_command() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.find(':');
      const auto queue_colon = queues.find(':');
      if (colon == std::string::npos || queue_colon == std::string::npos || state != "01") continue;
      const int local_port = std::stoi(local.substr(colon + 1), nullptr, 16);
      const unsigned long unread = std::stoul(queues.substr(queue_colon + 1), nullptr, 16);
      if ((local_port == port_ || local_port == port_ + 1) && unread > 0) return true;
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    resume();
    run_and_wait({"tpm2_shutdown", "-T", tcti()});
    run_and_wait({"swtpm_ioctl", "--tcp", "127.0.0.1:" + std::to_string(port_ + 1), "-s"});
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      stop_process(pid_);
    }
    pid_ = -1;
  }

  // Starts again on the same state, as after a reboot.
  bool restart() {
    stop();
    start();
    return serving();
  }

 private:
  // Both ports answer and the swtpm started here still runs. swtpm binds its server port before
  // its control port and exits when it cannot bind one: its server port may answer a moment before
  // it exits, and a port held by a closed connection or as a client's own port makes that happen
  // (the ports lie below the kernel's range of client ports, 32768 and up, against the latter).
  bool serving() {
    if (!wait_until([&] { return port_answers(port_) && port_answers(port_ + 1); })) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped, or never ours
    return false;
  }

  void start() {
    pid_ = spawn_process(
        {"swtpm", "socket", "--tpm2", "--server",
         "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1", "--ctrl",
         "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1", "--tpmstate",
         "dir=" + state_.string(), "--flags", "not-need-init,startup-clear"},
        // Killed, not terminated, with a test process that ended unexpectedly: a paused TPM
        // would hold a SIGTERM until a SIGCONT that nobody sends.
        -1, {}, SIGKILL);
  }

  std::filesystem::path state_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pelmoran::testing

#include "quick/helper_platform_key.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "diag/diag.hpp"

extern char** environ;

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;
using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Milliseconds left until `deadline`, for poll; 0 once it has passed.
int left_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, left_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything up to the helper's end of the socket, into a buffer that wipes; nothing when it
// outlasts the deadline or the limit.
std::optional<secret::SecretBytes> receive_all(int fd, Clock::time_point deadline) {
  secret::SecretBytes received(kMessageLimit + 1);
  std::size_t size = 0;
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, received.data() + size, received.size() - size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == received.size()) return std::nullopt;
  }
  secret::SecretBytes bytes(received.span().first(size));
  return bytes;
}

pid_t reaped(pid_t pid, int& status) {
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  while (done < 0 && errno == EINTR) done = ::waitpid(pid, &status, WNOHANG);
  return done;
}

// The helper's exit status, or nothing when it had not ended by the deadline: then it is killed.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() >= 0) {
    (void)wait_for(process.get(), POLLIN, deadline);
  }
  for (;;) {
    const pid_t done = reaped(pid, status);
    if (done == pid) return status;
    // Reaped by someone else: the number may be another process's by now.
    if (done < 0) return std::nullopt;
    if (process.get() >= 0 || Clock::now() >= deadline) break;
    // No process descriptor (an older kernel, or a sandbox that filters the call): look often.
    ::usleep(2'000);
  }
  // Not yet reaped, so the number is still the helper's.
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// Starts the helper with the socket as its standard input and no other descriptor, its signals
// as a fresh program has them.
int start(const std::filesystem::path& helper, int socket, pid_t& pid) {
  // Only the program's own folder: never a name that the working folder would complete.
  if (!helper.is_absolute()) return ENOENT;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, socket, STDIN_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDIN_FILENO + 1);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = helper.string();
  char* argv[] = {program.data(), nullptr};
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace

std::string tcti_from_environment() {
  const char* value = std::getenv(kTctiVariable);
  return value != nullptr && *value != '\0' ? value : kDefaultTcti;
}

std::vector<std::string_view> lockout_lines(const LockoutFacts& facts) {
  // TPMA_PERMANENT's lockoutAuthSet.
  constexpr std::uint32_t kLockoutAuthSet = 1u << 2;
  std::vector<std::string_view> lines;
  if (facts.permanent && (*facts.permanent & kLockoutAuthSet) == 0) {
    lines.push_back(kOpenLockoutText);
  }
  if (facts.interval_secs == 0u) lines.push_back(kNoIntervalText);
  if (facts.max_tries && *facts.max_tries > kManyTries) lines.push_back(kManyTriesText);
  return lines;
}

HelperPlatformKey::HelperPlatformKey(std::filesystem::path helper, std::string tcti,
                                     std::filesystem::path key_file, bool reporting,
                                     HelperTimeouts timeouts)
    : helper_(std::move(helper)),
      tcti_(std::move(tcti)),
      key_file_(std::move(key_file)),
      reporting_(reporting),
      timeouts_(timeouts) {}

std::optional<HelperReply> HelperPlatformKey::ask(HelperRequest request,
                                                  std::chrono::milliseconds timeout) {
  request.tcti = tcti_;
  request.key_file = key_file_.string();
  const secret::SecretBytes message = encode_request(request);
  request.usage_auth.clear();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  pid_t pid = -1;
  const int error = start(helper_, theirs.get(), pid);
  theirs.reset();
  if (error != 0) {
    if (reporting_) {
      std::call_once(start_failure_once_, [&] {
        diag::report("quick unlock",
                     "cannot start " + helper_.string() + ": " + std::strerror(error));
      });
    }
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  std::optional<secret::SecretBytes> received;
  if (send_all(ours.get(), message.span(), deadline) && ::shutdown(ours.get(), SHUT_WR) == 0) {
    received = receive_all(ours.get(), deadline);
  }
  ours.reset();
  const auto status = reap(pid, deadline);
  std::optional<HelperReply> reply;
  if (received) reply = decode_reply(received->span());
  const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!clean || !reply) {
    if (reporting_) {
      std::string cause = !status ? "did not answer in time"
                          : WIFSIGNALED(*status)
                              ? std::string("ended by signal ") + std::to_string(WTERMSIG(*status))
                          : WEXITSTATUS(*status) != 0
                              ? "ended with status " + std::to_string(WEXITSTATUS(*status))
                              : "answered garbage";
      diag::report("quick unlock", "the TPM helper " + cause);
    }
    return std::nullopt;
  }
  for (const auto& line : reply->lines) diag::report(line.context, line.text);
  return reply;
}

store::TpmPresence HelperPlatformKey::probe_tpm() {
  HelperRequest request;
  request.op = HelperOp::kUsable;
  request.flags = reporting_ ? kWithLockout : 0;
  const auto reply = ask(std::move(request), timeouts_.other);
  // A helper that did not answer says nothing of the TPM: ask again later.
  if (!reply || reply->status == kNotNowStatus) return store::TpmPresence::kNotNow;
  if (reply->status != kUsableStatus) return store::TpmPresence::kAbsent;
  if (reporting_) {
    std::call_once(lockout_once_, [&] {
      const auto facts = decode_lockout_facts(reply->payload.span());
      if (!facts) return;
      for (const auto line : lockout_lines(*facts)) diag::report("quick unlock", line);
    });
  }
  return store::TpmPresence::kUsable;
}

std::optional<std::vector<std::uint8_t>> HelperPlatformKey::create_tpm_key(
    std::span<const std::uint8_t> usage_auth) {
  HelperRequest request;
  request.op = HelperOp::kCreate;
  request.usage_auth = secret::SecretBytes(usage_auth);
  const auto reply = ask(std::move(request), timeouts_.create);
  if (!reply || reply->status != 1) {
    // A helper that did not finish may have left a key; none of this name may stay.
    if (!reply) delete_tpm_key();
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(reply->payload.span().begin(), reply->payload.span().end());
}

std::expected<secret::SecretBytes, PinUnwrapError> HelperPlatformKey::decrypt(
    std::span<const std::uint8_t> usage_auth, std::span<const std::uint8_t> ciphertext) {
  HelperRequest request;
  request.op = HelperOp::kDecrypt;
  request.usage_auth = secret::SecretBytes(usage_auth);
  request.ciphertext.assign(ciphertext.begin(), ciphertext.end());
  auto reply = ask(std::move(request), timeouts_.other);
  // A helper that crashed, hung or answered garbage: the TPM counts as not reached.
  if (!reply) return std::unexpected(PinUnwrapError::kFailed);
  if (reply->status == 0) return std::move(reply->payload);
  const int error = reply->status - 1;
  if (error > static_cast<int>(PinUnwrapError::kFailed)) {
    return std::unexpected(PinUnwrapError::kFailed);
  }
  return std::unexpected(static_cast<PinUnwrapError>(error));
}

bool HelperPlatformKey::key_exists() {
  HelperRequest request;
  request.op = HelperOp::kExists;
  const auto reply = ask(std::move(request), timeouts_.other);
  return reply && reply->status == 1;
}

void HelperPlatformKey::delete_tpm_key() {
  HelperRequest request;
  request.op = HelperOp::kDelete;
  (void)ask(std::move(request), timeouts_.other);
}

}  // namespace pelmoran::tpm

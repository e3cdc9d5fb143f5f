#include "quick/helper_platform_key.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "diag/diag.hpp"
#include "quick/key_file.hpp"

namespace pelmoran::tpm {
namespace {

using quick_store::PinUnwrapError;
using Clock = std::chrono::steady_clock;

// The helper's whole environment: nothing of the app's (no loader, library or configuration
// variable reaches it), and the TPM library's logging off, which would write what it handles
// (the authorization, the opened key) wherever TSS2_LOGFILE named.
char kNoTpmLog[] = "TSS2_LOG=all+none";
char* kHelperEnvironment[] = {kNoTpmLog, nullptr};

// The reaped helper's wait status; nothing while it runs, or when it is no longer ours to reap.
enum class Reaped { kYes, kRunning, kNotOurs };
Reaped try_reap(pid_t pid, int& status) {
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  while (done < 0 && errno == EINTR) done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid) return Reaped::kYes;
  return done == 0 ? Reaped::kRunning : Reaped::kNotOurs;
}

// The helper's exit status once it ended, or nothing when it had not ended by the deadline: then
// it is killed and reaped.
std::optional<int> await_exit(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  const io::Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process) (void)io::wait_for(process.get(), POLLIN, deadline);
  for (;;) {
    const Reaped reaped = try_reap(pid, status);
    if (reaped == Reaped::kYes) return status;
    // Reaped by someone else: the number may be another process's by now.
    if (reaped == Reaped::kNotOurs) return std::nullopt;
    if (process || Clock::now() >= deadline) break;
    // No process descriptor (an older kernel, or a sandbox that filters the call): look often.
    ::usleep(2'000);
  }
  // Not yet reaped, so the number is still the helper's.
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes a clone that shares the app's memory for a fork and keeps its books for
// the new process there, in the app's own (accesses under their mutex then reported as races,
// later thread starts refused): under it the helper starts through fork, a copy of the app that
// runs the same steps with the same descriptors, environment and signal handling. The parent
// learns of a failed step through a pipe that the helper's program closes as it runs.

// Closes every descriptor above standard input but `a` and `b`.
bool close_all_but(unsigned a, unsigned b) {
  const unsigned low = std::min(a, b);
  const unsigned high = std::max(a, b);
  return ::close_range(STDIN_FILENO + 1, low - 1, 0) == 0 &&
         (high - low < 2 || ::close_range(low + 1, high - 1, 0) == 0) &&
         ::close_range(high + 1, ~0u, 0) == 0;
}

[[noreturn]] void become_helper(int program, int socket, int report, char* const* argv) {
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) (void)::sigaction(number, &fresh, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  const bool ready = ::dup2(socket, STDIN_FILENO) == STDIN_FILENO &&
                     close_all_but(static_cast<unsigned>(program), static_cast<unsigned>(report)) &&
                     ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  if (ready) ::syscall(SYS_execveat, program, "", argv, kHelperEnvironment, AT_EMPTY_PATH);
  const int error = errno != 0 ? errno : EINVAL;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

int start(int program, const std::string& name, int socket, pid_t& pid) {
  if (program <= STDERR_FILENO || socket <= STDERR_FILENO) return EBADF;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  io::Fd heard(report[0]);
  io::Fd said(report[1]);
  // The new process's standard input is the socket's.
  if (said.get() <= STDERR_FILENO)
    said = io::Fd(::fcntl(said.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!said) return errno;
  std::string program_name = name;
  char* argv[] = {program_name.data(), nullptr};
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::fork();
  if (pid == 0) become_helper(program, socket, said.get(), argv);
  int error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  said.reset();
  if (pid > 0) {
    int failed = 0;
    ssize_t n = ::read(heard.get(), &failed, sizeof failed);
    while (n < 0 && errno == EINTR) n = ::read(heard.get(), &failed, sizeof failed);
    if (n > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      error = n == sizeof failed && failed != 0 ? failed : EINVAL;
    }
  }
  if (error != 0) pid = -1;
  return error;
}
#else
struct Launch {
  int program;
  int socket;
  char* const* argv;
  volatile int error;
};

// The new process until it runs the helper: it shares the app's memory (the app's thread waits
// meanwhile), so only system calls, with every signal blocked until each has its default action.
// The socket becomes standard input and every other descriptor of the app's closes; a step that
// fails stops the start rather than leave the helper more than it should have.
[[gnu::no_sanitize_address]] int become_helper(void* raw) {
  auto& launch = *static_cast<Launch*>(raw);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) (void)::sigaction(number, &fresh, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  const bool ready =
      ::dup2(launch.socket, STDIN_FILENO) == STDIN_FILENO &&
      ::close_range(STDIN_FILENO + 1, static_cast<unsigned>(launch.program) - 1, 0) == 0 &&
      ::close_range(static_cast<unsigned>(launch.program) + 1, ~0u, 0) == 0 &&
      ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  // The program's descriptor closes as it runs.
  if (ready) {
    ::syscall(SYS_execveat, launch.program, "", launch.argv, kHelperEnvironment, AT_EMPTY_PATH);
  }
  launch.error = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

// Starts the helper from its open descriptor with the socket as its standard input; 0 or the
// error that kept it from running.
int start(int program, const std::string& name, int socket, pid_t& pid) {
  // Above the standard descriptors, and the socket's place differs from the program's.
  if (program <= STDERR_FILENO || socket <= STDERR_FILENO) return EBADF;
  constexpr std::size_t kStack = 256u << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return errno;
  std::string program_name = name;
  char* argv[] = {program_name.data(), nullptr};
  Launch launch{program, socket, argv, 0};
  // No handler of the app's may run in the new process while it shares the app's memory.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::clone(become_helper, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                &launch);
  int error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kStack);
  if (pid > 0 && launch.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = launch.error;
  }
  if (error != 0) pid = -1;
  return error;
}
#endif

// Whether the helper closed its end after its reply, as it does: nothing follows a reply.
bool ends_here(int fd, Clock::time_point deadline) {
  std::uint8_t extra = 0;
  for (;;) {
    if (!io::wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, &extra, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 0;
  }
}

// What the line says of a helper that did not answer as it should, by how it ended.
std::string failure_of(const std::optional<int>& status) {
  if (!status) return "did not answer in time";
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  static constexpr struct {
    int code;
    std::string_view text;
  } kExits[] = {
      {kExitAnswered, "answered garbage"},
      {kExitGarbage, "could not read the request"},
      {kExitUnanswered, "could not send its reply"},
      {kExitOtherVersion, "speaks another protocol than this app's version "},
      {kExitOrphaned, "no longer had the app as its parent"},
  };
  const int code = WEXITSTATUS(*status);
  for (const auto& exit : kExits) {
    if (exit.code != code) continue;
    return std::string(exit.text) +
           (code == kExitOtherVersion ? std::to_string(kProtocolVersion) : std::string());
  }
  return "ended with status " + std::to_string(code);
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
      timeouts_(timeouts) {
  // Only the program's own folder: never a name that the working folder would complete.
  if (!helper_.is_absolute()) {
    open_error_ = ENOENT;
    return;
  }
  io::Fd program(::open(helper_.c_str(), O_PATH | O_CLOEXEC));
  // Clear of the standard descriptors, which the helper's start fills with its own.
  if (program && program.get() <= STDERR_FILENO) {
    program = io::Fd(::fcntl(program.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  }
  if (!program) open_error_ = errno;
  program_ = std::move(program);
  // Only the variable names another TCTI than the default.
  if (reporting_ && !tcti_supported(tcti_)) {
    diag::report("quick unlock",
                 std::string(kTctiVariable) + "=" + tcti_ +
                     " is ignored: only the device, swtpm and mssim transports are accepted, as "
                     "the others load libraries of any name; quick unlock works as without a TPM");
  }
}

HelperPlatformKey::Exchange HelperPlatformKey::ask(HelperRequest request,
                                                   std::chrono::milliseconds timeout) {
  request.parent = static_cast<std::uint32_t>(::getpid());
  request.tcti = tcti_;
  const secret::SecretBytes message = encode_request(request);
  request.usage_auth.clear();
  const auto cannot_start = [&](int error) {
    if (reporting_) {
      std::call_once(start_failure_once_, [&] {
        diag::report("quick unlock",
                     "cannot start " + helper_.string() + ": " + std::strerror(error));
      });
    }
    return Exchange{};
  };
  if (!program_) return cannot_start(open_error_);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return cannot_start(errno);
  io::Fd ours(pair[0]);
  io::Fd theirs(pair[1]);
  if (theirs.get() <= STDERR_FILENO) {
    theirs = io::Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!theirs) return cannot_start(errno);
  }
  pid_t pid = -1;
  const int error = start(program_.get(), helper_.filename().string(), theirs.get(), pid);
  theirs.reset();
  if (error != 0) return cannot_start(error);
  const auto deadline = Clock::now() + timeout;
  Exchange done;
  std::optional<secret::SecretBytes> received;
  if (io::send_frame(ours.get(), message.span(), deadline)) {
    received = io::receive_frame(ours.get(), kMessageLimit, deadline);
    // A decryption's first frame, when empty, says that it went to the TPM.
    if (request.op == HelperOp::kDecrypt && received && received->empty()) {
      done.sent = true;
      received = io::receive_frame(ours.get(), kMessageLimit, deadline);
    }
    if (received && !ends_here(ours.get(), deadline)) received.reset();
  }
  ours.reset();
  const auto status = await_exit(pid, deadline);
  std::optional<HelperReply> reply;
  if (received) reply = decode_reply(received->span());
  if (reply && !answers(request, *reply)) reply.reset();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != kExitAnswered || !reply) {
    if (reporting_) diag::report("quick unlock", "the TPM helper " + failure_of(status));
    return done;
  }
  for (const auto& line : reply->lines) diag::report(line.context, line.text);
  done.reply = std::move(reply);
  return done;
}

store::TpmPresence HelperPlatformKey::probe_tpm() {
  HelperRequest request;
  request.op = HelperOp::kUsable;
  request.flags = reporting_ ? kWithLockout : 0;
  const auto reply = ask(std::move(request), timeouts_.other).reply;
  // A helper that did not answer says nothing of the TPM: ask again later.
  if (!reply) return store::TpmPresence::kNotNow;
  const auto presence = presence_of(reply->status);
  if (presence == store::TpmPresence::kUsable && reporting_) {
    std::call_once(lockout_once_, [&] {
      const auto facts = decode_lockout_facts(reply->payload.span());
      if (!facts) return;
      for (const auto line : lockout_lines(*facts)) diag::report("quick unlock", line);
    });
  }
  return presence;
}

std::optional<store::NewKey> HelperPlatformKey::create_tpm_key(
    std::span<const std::uint8_t> usage_auth) {
  HelperRequest request;
  request.op = HelperOp::kCreate;
  request.usage_auth = secret::SecretBytes(usage_auth);
  const auto reply = ask(std::move(request), timeouts_.create).reply;
  if (!reply || reply->status != kDone || reply->payload.empty() || reply->key_blob.empty()) {
    return std::nullopt;
  }
  return store::NewKey{{reply->payload.span().begin(), reply->payload.span().end()},
                       reply->key_blob};
}

bool HelperPlatformKey::save_tpm_key(std::span<const std::uint8_t> key_blob) {
  return save_key_file(key_file_, key_blob);
}

quick_store::KeyPlaintexts HelperPlatformKey::decrypt(
    std::span<const std::uint8_t> usage_auth, std::span<const quick_store::Bytes> ciphertexts) {
  if (ciphertexts.empty()) return {};
  const auto file = read_key_file(key_file_);
  if (!file) return {{}, file.error()};
  // As the helper would stop at the first ciphertext that no key of ours makes, it is not sent.
  const std::size_t asked = ciphertexts_to_ask(ciphertexts);
  if (asked == 0) return {{}, PinUnwrapError::kGone};
  HelperRequest request;
  request.op = HelperOp::kDecrypt;
  request.key_blob.assign(file->begin(), file->end());
  request.usage_auth = secret::SecretBytes(usage_auth);
  for (const auto ciphertext : ciphertexts.first(asked)) {
    request.ciphertexts.emplace_back(ciphertext.begin(), ciphertext.end());
  }
  auto done = ask(std::move(request), timeouts_.other);
  // A helper that stalled, crashed or answered garbage: the TPM was not reached, unless the
  // decryption had gone to it, when the try counts as any other unheard answer does. Nothing that
  // it opened counts then, not even a first plaintext.
  if (!done.reply) return {{}, done.sent ? PinUnwrapError::kOther : PinUnwrapError::kFailed};
  const auto outcome = outcome_of(done.reply->status);
  quick_store::KeyPlaintexts result{std::move(done.reply->plaintexts), std::nullopt};
  if (!outcome) {
    // "Never reached" cannot follow the word that the decryption went out: the try counts.
    const bool unsaid = done.sent && outcome.error() == PinUnwrapError::kFailed;
    result.failure = unsaid ? PinUnwrapError::kOther : outcome.error();
  } else if (asked < ciphertexts.size()) {
    result.failure = PinUnwrapError::kGone;
  }
  return result;
}

bool HelperPlatformKey::key_exists() { return key_file_exists(key_file_); }

void HelperPlatformKey::delete_tpm_key() { delete_key_file(key_file_); }

}  // namespace pelmoran::tpm

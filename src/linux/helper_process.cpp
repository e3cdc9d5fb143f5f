#include "linux/helper_process.hpp"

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
#include <cstring>
#include <vector>

namespace pelmoran::helper {
namespace {

using Clock = std::chrono::steady_clock;

// The reaped helper's wait status; nothing while it runs, or when it is no longer ours to reap.
enum class Reaped { kYes, kRunning, kNotOurs };
Reaped try_reap(pid_t pid, int& status) {
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  while (done < 0 && errno == EINTR) done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid) return Reaped::kYes;
  return done == 0 ? Reaped::kRunning : Reaped::kNotOurs;
}

// A descriptor clear of the standard ones, which a helper's start fills with its own.
io::Fd above_standard(io::Fd fd) {
  if (fd && fd.get() <= STDERR_FILENO)
    fd = io::Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return fd;
}

// The argument vector as execveat takes it, ending with a null; it points into `args`.
std::vector<char*> argument_vector(std::vector<std::string>& args) {
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the helper sent until it closed its end, cut one byte past `limit`, into a buffer
// that wipes; none when it had not closed it by `deadline`.
std::optional<secret::SecretBytes> read_to_end(int fd, std::size_t limit, io::Deadline deadline) {
  secret::SecretBytes got(limit + 1);
  std::size_t size = 0;
  while (size < got.size()) {
    const ssize_t n = ::recv(fd, got.data() + size, got.size() - size, MSG_DONTWAIT);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!io::wait_for(fd, POLLIN, deadline)) return std::nullopt;
  }
  got.resize(size);
  return got;
}

// Why a helper that ran gave no reply, by how it ended and what it sent; none when it answered.
std::optional<std::string> failure_of(std::string_view who, const std::optional<int>& status,
                                      const std::optional<secret::SecretBytes>& received) {
  const std::string it(who);
  if (!status || !received) return it + " did not answer in time";
  if (WIFSIGNALED(*status)) return it + " ended by signal " + std::to_string(WTERMSIG(*status));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return it + " ended with status " + std::to_string(WEXITSTATUS(*status));
  }
  if (received->empty()) return it + " answered nothing";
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

[[noreturn]] void become_helper(int program, int socket, int report, char* const* argv,
                                char* const* environment) {
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) (void)::sigaction(number, &fresh, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  const bool ready = ::dup2(socket, STDIN_FILENO) == STDIN_FILENO &&
                     close_all_but(static_cast<unsigned>(program), static_cast<unsigned>(report)) &&
                     ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  if (ready) ::syscall(SYS_execveat, program, "", argv, environment, AT_EMPTY_PATH);
  const int error = errno != 0 ? errno : EINVAL;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

int start_process(int program, char* const* argv, int socket, char* const* environment,
                  pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  io::Fd heard(report[0]);
  io::Fd said(report[1]);
  // The new process's standard input is the socket's.
  if (said.get() <= STDERR_FILENO)
    said = io::Fd(::fcntl(said.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!said) return errno;
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::fork();
  if (pid == 0) become_helper(program, socket, said.get(), argv, environment);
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
  return error;
}
#else
struct Launch {
  int program;
  int socket;
  char* const* argv;
  char* const* environment;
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
    ::syscall(SYS_execveat, launch.program, "", launch.argv, launch.environment, AT_EMPTY_PATH);
  }
  launch.error = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

int start_process(int program, char* const* argv, int socket, char* const* environment,
                  pid_t& pid) {
  constexpr std::size_t kStack = 256u << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return errno;
  Launch launch{program, socket, argv, environment, 0};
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
  return error;
}
#endif

}  // namespace

std::expected<io::Fd, int> open_program(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(ENOENT);
  io::Fd program = above_standard(io::Fd(::open(path.c_str(), O_PATH | O_CLOEXEC)));
  if (!program) return std::unexpected(errno);
  return program;
}

std::expected<Sockets, int> make_sockets() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(errno);
  }
  Sockets sockets{io::Fd(pair[0]), above_standard(io::Fd(pair[1]))};
  if (!sockets.theirs) return std::unexpected(errno);
  return sockets;
}

std::expected<pid_t, int> start(int program, std::span<const std::string> argv, int socket,
                                char* const* environment) {
  // Above the standard descriptors, and the socket's place differs from the program's.
  if (program <= STDERR_FILENO || socket <= STDERR_FILENO) return std::unexpected(EBADF);
  // Made before the start: the new process may not allocate while it shares the app's memory.
  std::vector<std::string> args(argv.begin(), argv.end());
  const auto pointers = argument_vector(args);
  pid_t pid = -1;
  const int error = start_process(program, pointers.data(), socket, environment, pid);
  if (error != 0) return std::unexpected(error);
  return pid;
}

std::optional<int> await_exit(pid_t pid, io::Deadline deadline) {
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

std::expected<secret::SecretBytes, std::string> exchange(const Exchange& exchange) {
  const auto cannot_start = [&](int error) {
    return std::unexpected("cannot start " + exchange.program.string() + ": " +
                           std::strerror(error));
  };
  auto program = open_program(exchange.program);
  if (!program) return cannot_start(program.error());
  auto sockets = make_sockets();
  if (!sockets) return cannot_start(sockets.error());
  std::vector<std::string> argv{exchange.program.filename().string()};
  argv.insert(argv.end(), exchange.arguments.begin(), exchange.arguments.end());
  const auto started = start(program->get(), argv, sockets->theirs.get(), exchange.environment);
  sockets->theirs.reset();
  program->reset();
  if (!started) return cannot_start(started.error());
  const auto deadline = Clock::now() + exchange.timeout;
  // A helper that is gone before it took the request says how it ended below.
  if (!exchange.request.empty() && io::send_all(sockets->ours.get(), exchange.request, deadline)) {
    (void)::shutdown(sockets->ours.get(), SHUT_WR);
  }
  auto received = read_to_end(sockets->ours.get(), exchange.reply_limit, deadline);
  sockets->ours.reset();
  const auto status = await_exit(*started, deadline);
  if (auto failure = failure_of(exchange.who, status, received)) return std::unexpected(*failure);
  return std::move(*received);
}

std::string answered_garbage(std::string_view who) {
  return std::string(who) + " answered garbage";
}

}  // namespace pelmoran::helper

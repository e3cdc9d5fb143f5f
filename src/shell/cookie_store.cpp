#include "shell/cookie_store.hpp"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

#include "diag/diag.hpp"
#include "linux/folders.hpp"
#include "linux/helper_process.hpp"
#include "shell/cookie_check_reply.hpp"

namespace pelmoran::tray {
namespace {

using Clock = std::chrono::steady_clock;

// Beside the database, SQLite's journal (rollback) and its write-ahead log with its index.
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

// The helper's whole environment: nothing of the app's (no loader, library or SQLite variable
// reaches it).
char* kNoEnvironment[] = {nullptr};

// Everything the helper sent until it closed its end, cut just past the longest reply; none when
// it had not closed it by `deadline`.
std::optional<std::string> read_to_end(int fd, io::Deadline deadline) {
  std::string got;
  char buffer[256];
  while (got.size() <= kCheckReplyLimit) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!io::wait_for(fd, POLLIN, deadline)) return std::nullopt;
  }
  return got;
}

// Why a helper that ran gave no reply, by how it ended and what it sent; none when it answered.
std::optional<std::string> failure_of(const std::optional<int>& status,
                                      const std::optional<std::string>& received,
                                      const std::optional<CheckReply>& reply) {
  if (!status || !received) return "the check did not answer in time";
  if (WIFSIGNALED(*status)) return "the check ended by signal " + std::to_string(WTERMSIG(*status));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return "the check ended with status " + std::to_string(WEXITSTATUS(*status));
  }
  if (received->empty()) return "the check answered nothing";
  if (!reply) return "the check answered garbage";
  return std::nullopt;
}

// The helper's reply, or why there is none.
std::expected<CheckReply, std::string> ask(const std::string& path,
                                           const std::filesystem::path& helper,
                                           std::chrono::milliseconds timeout) {
  const auto cannot_start = [&](int error) {
    return std::unexpected("cannot start " + helper.string() + ": " + std::strerror(error));
  };
  auto program = helper::open_program(helper);
  if (!program) return cannot_start(program.error());
  auto sockets = helper::make_sockets();
  if (!sockets) return cannot_start(sockets.error());
  const std::string argv[] = {helper.filename().string(), path};
  const auto started = helper::start(program->get(), argv, sockets->theirs.get(), kNoEnvironment);
  sockets->theirs.reset();
  program->reset();
  if (!started) return cannot_start(started.error());
  const auto deadline = Clock::now() + timeout;
  const auto received = read_to_end(sockets->ours.get(), deadline);
  sockets->ours.reset();
  const auto status = helper::await_exit(*started, deadline);
  std::optional<CheckReply> reply;
  if (received) reply = decode_check_reply(*received);
  if (auto failure = failure_of(status, received, reply)) return std::unexpected(*failure);
  return *reply;
}

}  // namespace

std::optional<std::string> cookie_store_damage(const std::string& path) {
  return cookie_store_damage(path, folders::helper_folder() / kCookieCheckName,
                             kCookieCheckTimeout);
}

std::optional<std::string> cookie_store_damage(const std::string& path,
                                               const std::filesystem::path& helper,
                                               std::chrono::milliseconds timeout) {
  auto reply = ask(path, helper, timeout);
  if (!reply) {
    diag::report("vault window", "cannot check the saved sign-ins: " + reply.error());
    return std::nullopt;
  }
  return std::move(reply->damage);
}

std::optional<std::string> set_cookie_store_aside(const std::string& path) {
  const std::string bad = path + ".bad";
  // An older copy's journals would pass for the new copy's.
  for (const char* companion : kCompanions) {
    if (*companion != '\0') (void)::unlink((bad + companion).c_str());
  }
  for (const char* companion : kCompanions) {
    const std::string from = path + companion;
    if (::rename(from.c_str(), (bad + companion).c_str()) != 0 && errno != ENOENT) {
      return "cannot move " + from + " aside: " + std::strerror(errno);
    }
  }
  return std::nullopt;
}

}  // namespace pelmoran::tray

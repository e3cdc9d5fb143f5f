#include "ext_bridge/ext_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "diag/diag.hpp"
#include "ext_bridge/ext_upkeep.hpp"
#include "ext_unlock/pipe_line.hpp"
#include "ext_unlock/pipe_protocol.hpp"
#include "linux/atomic_file.hpp"
#include "thread/thread.hpp"

namespace pelmoran::ext_host {
namespace {

using ext_unlock::ExtUnlockState;

// The runtime folder must be the user's own and closed to others: the socket's mode alone does
// not keep another user from replacing it.
bool folder_is_private(const std::string& socket_path) {
  const std::string folder = std::filesystem::path(socket_path).parent_path();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string lock_path_of(const std::string& socket_path) { return socket_path + ".lock"; }

// One instance serves the socket: whoever holds this lock. A socket file found without the lock
// held is left over from an instance that ended, and may be replaced. An instance that ends
// cleanly removes the lock file while it holds it: a file opened just before that is no lock any
// more once taken, and the one at the path now is tried instead.
std::expected<io::Fd, ListenFailure> take_instance_lock(const ExtServerConfig& config) {
  constexpr int kLockFileTries = 10;
  const std::string lock_path = lock_path_of(config.socket_path);
  for (int tries = 0; tries < kLockFileTries; ++tries) {
    io::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return std::unexpected(ListenFailure::kOther);
    if (config.before_lock_taken) config.before_lock_taken();
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(errno == EWOULDBLOCK ? ListenFailure::kLockHeld
                                                  : ListenFailure::kOther);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.get(), &held) != 0) return std::unexpected(ListenFailure::kOther);
    const bool there = ::lstat(lock_path.c_str(), &named) == 0;
    if (there && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return lock;
    if (!there && errno != ENOENT) return std::unexpected(ListenFailure::kOther);
  }
  return std::unexpected(ListenFailure::kOther);
}

// Whether process `pid` has the file `info` describes open. The lock table names whoever took the
// lock: after a fork, that process may be gone while its child holds it, and its PID reused.
bool holds_open(pid_t pid, const struct stat& info) {
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
       it.increment(error)) {
    struct stat seen {};
    if (::stat(it->path().c_str(), &seen) == 0 && seen.st_dev == info.st_dev &&
        seen.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

// The process that holds a flock on the file `info` describes, from /proc/locks, whose lines read
// "N: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF" (major and minor in hex); waiters'
// lines carry "->" and are passed over.
std::optional<pid_t> flock_holder(const struct stat& info) {
  const auto text =
      files::read_regular_file("/proc/locks", files::Symlinks::kFollow, files::kDocumentLimit);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, device;
    long pid = 0;
    if (!(fields >> id >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> device)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (major_number == major(info.st_dev) && minor_number == minor(info.st_dev) &&
        inode == info.st_ino && pid > 0 && holds_open(static_cast<pid_t>(pid), info)) {
      return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

std::string process_name(pid_t pid) {
  // A task's name holds at most 15 bytes and a newline.
  constexpr std::size_t kCommLimit = 64;
  auto comm = files::read_regular_file("/proc/" + std::to_string(pid) + "/comm",
                                       files::Symlinks::kFollow, kCommLimit);
  std::string name = comm ? std::move(*comm) : std::string();
  if (name.ends_with('\n')) name.pop_back();
  // Any process names itself: nothing of its name may steer a terminal or split the line.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

io::Fd listen_on(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  io::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  // Under the instance lock, whatever lies at the path is a leftover.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {};
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
    ::unlink(path.c_str());
    return {};
  }
  return socket;
}

// One client: released (socket closed, counter down, state reference dropped) on every way out.
struct Connection {
  io::Fd socket;
  std::shared_ptr<std::atomic<std::size_t>> counter;
  std::shared_ptr<ExtUnlockState> state;
  std::shared_ptr<const Clock> clock;
  PeerRules peers;
  std::chrono::milliseconds read_timeout{};
  std::chrono::milliseconds write_timeout{};

  Connection() = default;
  Connection(Connection&&) = default;
  ~Connection() {
    socket.reset();
    if (counter) counter->fetch_sub(1);
  }
};

void serve_ext_connection(Connection c) {
  // A client that is not our own host, for this user and login session, gets nothing at all.
  if (!peer_passes(c.socket.get(), c.peers)) return;
  const auto deadline = std::chrono::steady_clock::now() + c.read_timeout;
  ext_unlock::ReplyMembers reply;
  {
    auto line = ext_unlock::read_pipe_line(c.socket.get(), deadline);
    reply = line ? ext_unlock::answer_ext_line(*c.state, *c.clock, line->view())
                 : ext_unlock::ext_error_reply("null", "bad");
  }
  secret::SecretString text = ext_unlock::write_reply_line(reply);
  ext_unlock::wipe_key_field(reply);
  (void)io::send_all(c.socket.get(), text.view(),
                     std::chrono::steady_clock::now() + c.write_timeout);
  ::shutdown(c.socket.get(), SHUT_RDWR);
}

}  // namespace

std::optional<ExtServerConfig> default_server_config() {
  auto path = user_socket_path();
  auto peers = rules_for_own_peer(/*same_session=*/true);
  if (!path || !peers) return std::nullopt;
  ExtServerConfig config;
  config.socket_path = std::move(*path);
  config.peers = std::move(*peers);
  return config;
}

namespace {

// Who holds the instance lock: the process that took it, when it still has the file open; none
// while the lock is free.
struct Holder {
  std::optional<pid_t> pid;
};

std::optional<Holder> find_lock_holder(const std::string& socket_path) {
  const std::string lock_path = lock_path_of(socket_path);
  io::Fd lock(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock) return std::nullopt;
  // Exclusive, as the instance takes it: a holder of a shared lock keeps the socket too.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  struct stat info {};
  return Holder{::fstat(lock.get(), &info) == 0 ? flock_holder(info) : std::nullopt};
}

std::string describe(const Holder& holder) {
  if (!holder.pid) return "another process";
  const std::string name = process_name(*holder.pid);
  return "process " + std::to_string(*holder.pid) + (name.empty() ? "" : " (" + name + ")");
}

// The pause before try number `tries` (from 0) while no live holder is named.
std::chrono::milliseconds leaving_pause(int tries) {
  return tries == 0 ? std::chrono::milliseconds(0) : kLockLeavingPause * (1 << (tries - 1));
}

}  // namespace

std::optional<std::string> instance_lock_holder(const std::string& socket_path) {
  const auto holder = find_lock_holder(socket_path);
  if (!holder) return std::nullopt;
  return describe(*holder);
}

std::unique_ptr<ExtPipeServer> ExtPipeServer::listen_when_free(
    ExtServerConfig config, std::shared_ptr<ExtUnlockState> state,
    std::shared_ptr<const Clock> clock, std::stop_token stop) {
  bool reported = false;
  // Tries in a row since a live holder was last named.
  int leaving_tries = 0;
  for (;;) {
    auto server = listen_or_why(config, state, clock);
    if (server) return std::move(*server);
    if (server.error() != ListenFailure::kLockHeld) return nullptr;
    if (config.before_lock_probe) config.before_lock_probe();
    const auto holder = find_lock_holder(config.socket_path);
    auto pause = config.lock_retry;
    if ((!holder || !holder->pid) && leaving_tries < kLockLeavingTries) {
      // Freed since, or held by no process that still has the file open: an instance on its way
      // out, whose lock lives on until the last of its descriptors (a child's among them) is
      // closed. Tried again at once, then a little later each time; a bounded number of times, so
      // that a lock that cannot be probed, or a holder that hides, does not keep this thread busy.
      pause = leaving_pause(leaving_tries++);
    } else {
      // A live holder may yet leave in a hurry: the quick tries are there again afterwards.
      if (holder && holder->pid) leaving_tries = 0;
      if (holder && !reported) {
        // Said once: the holder may keep it for good, and the journal needs no line every retry.
        diag::report("extension bridge", lock_path_of(config.socket_path) + " is held by " +
                                             describe(*holder) +
                                             "; the browser extension is not served until it is "
                                             "free");
        reported = true;
      }
    }
    if (!sleep_unless_stopped(pause, stop)) return nullptr;
  }
}

std::unique_ptr<ExtPipeServer> ExtPipeServer::listen(ExtServerConfig config,
                                                     std::shared_ptr<ExtUnlockState> state,
                                                     std::shared_ptr<const Clock> clock) {
  auto server = listen_or_why(std::move(config), std::move(state), std::move(clock));
  return server ? std::move(*server) : nullptr;
}

std::expected<std::unique_ptr<ExtPipeServer>, ListenFailure> ExtPipeServer::listen_or_why(
    ExtServerConfig config, std::shared_ptr<ExtUnlockState> state,
    std::shared_ptr<const Clock> clock) {
  constexpr auto kOther = ListenFailure::kOther;
  if (!state || !clock || !folder_is_private(config.socket_path)) return std::unexpected(kOther);
  std::unique_ptr<ExtPipeServer> server(new ExtPipeServer());
  // Set first: a server given up on below takes away what it made by this path.
  server->config_ = std::move(config);
  auto lock = take_instance_lock(server->config_);
  if (!lock) return std::unexpected(lock.error());
  server->lock_ = std::move(*lock);
  server->listener_ = listen_on(server->config_.socket_path);
  if (!server->listener_) return std::unexpected(kOther);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(kOther);
  server->stop_read_ = io::Fd(ends[0]);
  server->stop_write_ = io::Fd(ends[1]);
  server->state_ = std::move(state);
  server->clock_ = std::move(clock);
  return server;
}

ExtPipeServer::~ExtPipeServer() { release(); }

void ExtPipeServer::release() {
  // Only the instance that made the socket takes it away, and only while it still holds the lock:
  // the socket first, so that whoever takes the lock next finds neither.
  if (released_.exchange(true) || !listener_) return;
  ::unlink(config_.socket_path.c_str());
  ::unlink(lock_path_of(config_.socket_path).c_str());
}

void ExtPipeServer::stop() {
  const char byte = 0;
  (void)!::write(stop_write_.get(), &byte, 1);
}

void ExtPipeServer::serve() {
  int failures = 0;
  for (;;) {
    pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    const int ready = ::poll(waiting, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    if (waiting[1].revents != 0) return;
    if (ready <= 0 || waiting[0].revents == 0) continue;
    io::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: give the system a moment, and give up in the end, a
      // pause after the last failure too.
      std::this_thread::sleep_for(config_.accept_pause);
      if (++failures >= kAcceptAttempts) return;
      continue;
    }
    failures = 0;
    // The test counts the connections from before this one; a client over the limit is closed
    // unanswered.
    if (counter_->fetch_add(1) >= config_.max_connections) {
      counter_->fetch_sub(1);
      continue;
    }
    Connection connection;
    connection.socket = std::move(client);
    connection.counter = counter_;
    connection.state = state_;
    connection.clock = clock_;
    connection.peers = config_.peers;
    connection.read_timeout = config_.read_timeout;
    connection.write_timeout = config_.write_timeout;
    // A thread that cannot start drops the connection with the closure, counter restored.
    if (auto started = thread::start({thread::kExtConn}, [c = std::move(connection)]() mutable {
          serve_ext_connection(std::move(c));
        })) {
      started->detach();
    }
  }
}

namespace {

// The app's one server, as release_ext_socket finds it. Never destroyed: the pipe thread may
// still use it while the process ends.
struct Serving {
  std::mutex mutex;
  bool released = false;
  ExtPipeServer* server = nullptr;
  std::stop_source stop;
};

Serving& serving() {
  static auto* const instance = new Serving();
  return *instance;
}

}  // namespace

void release_ext_socket() {
  auto& s = serving();
  const std::lock_guard guard(s.mutex);
  s.released = true;
  s.stop.request_stop();
  if (s.server != nullptr) s.server->release();
}

void run_ext_pipe_server(std::shared_ptr<ExtUnlockState> state) {
  static const auto clock = std::make_shared<const SystemClock>();
  // The stored record is read here, before any client can ask, rather than where the state is
  // built, on the thread that shows the first window. The slot's timer and the record's retries
  // outlive the server.
  const auto upkeep = ExtUpkeep::start(state, clock);
  upkeep->keep_for_process_life();
  if (const int error = upkeep->slot_timer_error(); error != 0) {
    // Without its timer, a slot that nobody asks about would keep its key past its minute. This
    // thread keeps the slot's minute instead, for good, and serves no one.
    diag::report("extension bridge", std::string("cannot start the unlock slot's timer: ") +
                                         std::strerror(error) +
                                         "; the browser extension is not served");
    state->keep_slot_expiry(*clock, std::stop_token(), kLongestSleep);
    return;
  }
  auto config = default_server_config();
  if (!config) return;
  auto& s = serving();
  auto server = ExtPipeServer::listen_when_free(std::move(*config), std::move(state), clock,
                                                s.stop.get_token());
  if (!server) return;
  {
    const std::lock_guard guard(s.mutex);
    // Listening began as the app was ending: the socket goes with `server`.
    if (s.released) return;
    s.server = server.get();
  }
  server->serve();
  const std::lock_guard guard(s.mutex);
  s.server = nullptr;
}

}  // namespace pelmoran::ext_host

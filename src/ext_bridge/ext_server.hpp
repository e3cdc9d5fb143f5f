#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "clock/clock.hpp"
#include "ext_bridge/peer.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "linux/fd.hpp"

// The app's end of the extension socket: one listening thread, one "pelmoran-ext-conn" thread per
// client, each client checked, read, answered once and closed.
namespace pelmoran::ext_host {

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
// How long a reply may wait for a client that does not read it.
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};
inline constexpr int kAcceptAttempts = 10;
// How often the app tries again for the socket while another process holds its lock.
inline constexpr std::chrono::seconds kLockRetry{5};
// While no live process is named as the lock's holder (an instance on its way out), the tries
// before the `lock_retry` ones: at once, then after 10, 20, 40 ... ms, about 1.3 s in all.
inline constexpr int kLockLeavingTries = 8;
inline constexpr std::chrono::milliseconds kLockLeavingPause{10};
// The pause after a failed accept, before the next try.
inline constexpr std::chrono::seconds kAcceptPause{1};

struct ExtServerConfig {
  std::string socket_path;
  PeerRules peers;
  std::chrono::milliseconds read_timeout = kReadTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds lock_retry = kLockRetry;
  std::chrono::milliseconds accept_pause = kAcceptPause;
  // Tests only: runs after listening failed on a held lock, before its holder is looked up.
  std::function<void()> before_lock_probe;
  // Tests only: runs once the lock file is open, before it is locked.
  std::function<void()> before_lock_taken;
};

// Why listening failed: another process holds the instance lock, or anything else.
enum class ListenFailure { kLockHeld, kOther };

// This user's socket, peers of this executable in this login session; none when the runtime
// folder, the uid or the session cannot be had.
std::optional<ExtServerConfig> default_server_config();

class ExtPipeServer {
 public:
  // Listens on the socket, or gives null: another live instance holds it (its socket is left
  // alone), the runtime folder is not the user's own, or the socket cannot be made.
  static std::unique_ptr<ExtPipeServer> listen(ExtServerConfig config,
                                               std::shared_ptr<ext_unlock::ExtUnlockState> state,
                                               std::shared_ptr<const Clock> clock);
  static std::expected<std::unique_ptr<ExtPipeServer>, ListenFailure> listen_or_why(
      ExtServerConfig config, std::shared_ptr<ext_unlock::ExtUnlockState> state,
      std::shared_ptr<const Clock> clock);
  // Listens as `listen` does, but while another process holds the socket's lock, reports that
  // once (naming the holder) and tries again every `lock_retry` until it is free; a lock found
  // free, or held by no live process, when its holder is looked up is tried again at once, and in
  // all kLockLeavingTries times in quick succession. Null when something else keeps it from
  // listening, or once `stop` is requested.
  static std::unique_ptr<ExtPipeServer> listen_when_free(
      ExtServerConfig config, std::shared_ptr<ext_unlock::ExtUnlockState> state,
      std::shared_ptr<const Clock> clock, std::stop_token stop = {});
  // Releases the socket as `release` does.
  ~ExtPipeServer();
  ExtPipeServer(const ExtPipeServer&) = delete;
  ExtPipeServer& operator=(const ExtPipeServer&) = delete;

  // Accepts clients until `stop`, or until accepting fails ten times in a row (each failure
  // followed by a pause).
  void serve();
  // Ends `serve` from any thread; connections under way finish on their own.
  void stop();
  // Takes the socket and its lock file away, while the lock is still held, so that nothing of
  // this instance is left in the runtime folder and a later instance finds the lock free. Once;
  // clients already connected are answered.
  void release();

  // Connections alive now.
  std::size_t connections() const { return counter_->load(); }

 private:
  ExtPipeServer() = default;

  ExtServerConfig config_;
  std::shared_ptr<ext_unlock::ExtUnlockState> state_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<std::atomic<std::size_t>> counter_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  io::Fd lock_;
  io::Fd listener_;
  io::Fd stop_read_;
  io::Fd stop_write_;
  std::atomic<bool> released_{false};
};

// Who holds the socket's instance lock, as "process PID (NAME)", or "another process" when that
// cannot be seen; none while the lock is free.
std::optional<std::string> instance_lock_holder(const std::string& socket_path);

// Body of "pelmoran-ext-pipe": starts the state's upkeep (ext_upkeep.hpp), which reads the stored
// record, then serves until the process ends; waits while another process holds the socket's
// lock; returns, quietly, when it cannot start for any other cause or gives up.
void run_ext_pipe_server(std::shared_ptr<ext_unlock::ExtUnlockState> state);

// For a clean exit, from any thread: releases the socket that run_ext_pipe_server listens on, if
// any, and keeps one from being made after it.
void release_ext_socket();

}  // namespace pelmoran::ext_host

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ext_unlock/phone_unlock.hpp"
#include "shell/logind_signals.hpp"
#include "shell/session_events.hpp"

// The session and power watch on Linux: systemd-logind on the system bus tells it when our session
// is locked, unlocked, deactivated or removed, and when the machine is about to sleep or woke.
namespace pelmoran::session {

// Retries after a failed connection or session lookup: 2 s apart for the first 29 failures, then
// every 30 s.
std::uint32_t retry_delay_ms(std::uint32_t failures);

class LogindWatch {
 public:
  using LinkSource = std::function<const ext_unlock::ProxLink*()>;

  // `sink` must outlive the watch.
  explicit LogindWatch(shell::SessionWatchSink& sink, LinkSource link = ext_unlock::prox_link);
  ~LogindWatch();
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  // Watches on the calling thread, in a main context of its own, until `stop`.
  void run();
  // From any thread; `run` returns soon after.
  void stop();

  // The unique bus name of the watch's connection, empty while it has none.
  std::string connection_name() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Starts "pelmoran-lock-watch" for the rest of the process; false when the thread cannot start.
bool start_lock_watch(shell::SessionWatchSink& sink);

}  // namespace pelmoran::session

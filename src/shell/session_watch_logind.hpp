#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ext_unlock/phone_unlock.hpp"
#include "shell/session_events.hpp"

// The session and power watch on Linux: systemd-logind on the system bus tells it when our session
// is locked, unlocked, deactivated or removed, and when the machine is about to sleep or woke.
namespace pelmoran::session {

// What logind says, as far as the watch listens.
enum class LogindSignal : std::uint8_t {
  kLock,             // Session.Lock
  kUnlock,           // Session.Unlock
  kLockedHint,       // the session's LockedHint changed to `value`
  kActive,           // the session's Active changed to `value`
  kRemoved,          // Manager.SessionRemoved of our session
  kPrepareForSleep,  // Manager.PrepareForSleep(`value`)
};

// The watch's picture of our session. logind says "locked" in two ways that it keeps apart: the
// Lock signal, which asks the screen locker to lock, and LockedHint, which the locker sets once it
// has; a locker may ignore the one and report only the other, and logind's Unlock signal leaves
// LockedHint as it is. So LockedHint is tracked as logind keeps it, apart from what the watch last
// reported, and neither hides a lock that the other brings.
struct SessionView {
  bool locked = false;       // the watch's last word: a lock, and no unlock since
  bool locked_hint = false;  // LockedHint as logind last reported it
  bool active = true;
  bool remote = false;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// Codes that the kOther events carry for a session that became active again.
inline constexpr std::uint32_t kConsoleConnectCode = 1;
inline constexpr std::uint32_t kRemoteConnectCode = 3;

struct MappedSignal {
  std::optional<shell::SessionEvent> event;  // none when the signal changes nothing
  SessionView view;                          // the view after the signal
};

// The event for one signal and the view that follows it. A lock is whichever of the Lock signal
// and LockedHint says so: each Lock signal and each change of LockedHint to true locks, even when
// the other already did (a locker that ignored the signal may lock for real much later). Each
// Unlock signal unlocks; LockedHint turning false unlocks unless the watch already had.
MappedSignal map_logind_signal(LogindSignal signal, bool value, const SessionView& view);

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

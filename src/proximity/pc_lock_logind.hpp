#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "proximity/hooks.hpp"
#include "thread/thread.hpp"

// Locks the desktop session through systemd-logind, and tells how far that went.
namespace pelmoran::prox {

// The event-log name of a lock that logind accepted but the desktop never confirmed.
inline constexpr std::string_view kLockNotConfirmed = "pc_lock_not_confirmed";
// How long a desktop that reports its locks may take to report this one.
inline constexpr std::chrono::milliseconds kLockConfirmWait{3'000};

// Our session's LockedHint, none when logind or the session cannot be reached.
std::optional<bool> read_locked_hint();

class LogindPcLock final : public proximity::PcLock {
 public:
  using LogFunction = std::function<void(std::string_view)>;

  // `log` writes one event-log entry. `reports_locks`: the desktop is already known to set
  // LockedHint when its screen locks.
  explicit LogindPcLock(LogFunction log, std::chrono::milliseconds confirm_wait = kLockConfirmWait,
                        bool reports_locks = false);
  // A lock under way is finished; those still queued are dropped, their `locked` never run.
  ~LogindPcLock() override;
  LogindPcLock(const LogindPcLock&) = delete;
  LogindPcLock& operator=(const LogindPcLock&) = delete;

  // Queues the lock for the thread "pelmoran-pc-lock" (started at the first lock) and returns:
  // logind may take its whole time-out to answer. `locked` runs there when lock_now() is true.
  // Where that thread cannot start, the lock is done here: better late than not at all.
  void lock_pc(std::function<void()> locked) override;

  // Asks logind to lock our session (Session.Lock, which the screen locker acts on) and waits for
  // the answer. logind only passes the request on, so where the desktop is known to report locks
  // through LockedHint the lock counts as done only once it does; when it does not within the
  // wait, the answer is false and the event log says so. Elsewhere the accepted request is all
  // there is to go by.
  bool lock_now();

  // Learns that the desktop reports locks (a LockedHint seen true anywhere).
  void note_locked_hint(bool locked);

 private:
  void run();

  LogFunction log_;
  std::chrono::milliseconds confirm_wait_;
  std::atomic<bool> reports_locks_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // under mutex_
  bool stopping_ = false;                    // under mutex_
  std::optional<thread::Thread> worker_;     // under mutex_; none until the first lock
  bool no_worker_ = false;                   // under mutex_: it could not be started
};

}  // namespace pelmoran::prox

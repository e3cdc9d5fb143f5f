#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "clock/clock.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "thread/thread.hpp"

// What the bridge's state needs done on time, on threads of its own, whatever becomes of the
// socket's server (a lock held by another process, a server that gave up) and off its accept path.
namespace pelmoran::ext_host {

// The longest the threads below sleep without looking at the clock again. Their times come from
// the Clock: a test that moves it by hand makes them look more often.
inline constexpr std::chrono::milliseconds kLongestSleep = std::chrono::hours(1);

// Sleeps `pause`, or until `stop` is requested; false on a stop.
bool sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop);

class ExtUpkeep {
 public:
  // Starts "pelmoran-ext-slot", which closes the unlock slot as its minute ends; reads the stored
  // record here, on the calling thread, before anyone can ask; and while it stays unread (the
  // user's key out of reach, or a file that cannot be read), starts "pelmoran-ext-read" to read it
  // again when due. A reader that cannot start leaves the record unread (the bridge not ready)
  // until an approval reads it; a timer that cannot start is told by slot_timer_error.
  static std::unique_ptr<ExtUpkeep> start(std::shared_ptr<ext_unlock::ExtUnlockState> state,
                                          std::shared_ptr<const Clock> clock,
                                          std::chrono::milliseconds longest_sleep = kLongestSleep);
  // Stops both threads and waits for them, a read under way included.
  ~ExtUpkeep();
  ExtUpkeep(const ExtUpkeep&) = delete;
  ExtUpkeep& operator=(const ExtUpkeep&) = delete;

  // Leaves both threads to run until the process ends.
  void keep_for_process_life();
  // Why "pelmoran-ext-slot" could not start (pthread_create's error); 0 when it started.
  int slot_timer_error() const { return slot_timer_error_; }

 private:
  ExtUpkeep() = default;

  std::stop_source stop_;
  thread::Thread slot_timer_;
  thread::Thread record_reader_;
  int slot_timer_error_ = 0;
};

}  // namespace pelmoran::ext_host

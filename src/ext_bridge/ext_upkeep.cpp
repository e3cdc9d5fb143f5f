#include "ext_bridge/ext_upkeep.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace pelmoran::ext_host {
bool sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

std::unique_ptr<ExtUpkeep> ExtUpkeep::start(std::shared_ptr<ext_unlock::ExtUnlockState> state,
                                            std::shared_ptr<const Clock> clock,
                                            std::chrono::milliseconds longest_sleep) {
  std::unique_ptr<ExtUpkeep> upkeep(new ExtUpkeep());
  const std::stop_token stop = upkeep->stop_.get_token();
  // Before the first read, which may wait on the user's key service while an approval opens a slot.
  if (auto started = thread::start({thread::kExtSlot}, [state, clock, stop, longest_sleep] {
        state->keep_slot_expiry(*clock, stop, longest_sleep);
      })) {
    upkeep->slot_timer_ = std::move(*started);
  } else {
    upkeep->slot_timer_error_ = started.error();
  }
  const auto due = state->retry_unread_record(clock->monotonic_ms());
  if (!due) return upkeep;
  // The read waits on the user's key service for as long as that takes: never on a thread that
  // serves anyone, nor on the slot's timer.
  if (auto started = thread::start(
          {thread::kExtRead}, [state, clock, stop, longest_sleep, wait = *due]() mutable {
            while (sleep_unless_stopped(
                std::min(std::chrono::milliseconds(std::max<std::int64_t>(wait, 1)), longest_sleep),
                stop)) {
              const auto next = state->retry_unread_record(clock->monotonic_ms());
              if (!next) return;
              wait = *next;
            }
          })) {
    upkeep->record_reader_ = std::move(*started);
  }
  return upkeep;
}

ExtUpkeep::~ExtUpkeep() {
  // Threads let go for the process's life are not stopped here.
  if (slot_timer_.joinable() || record_reader_.joinable()) stop_.request_stop();
  slot_timer_.join();
  record_reader_.join();
}

void ExtUpkeep::keep_for_process_life() {
  slot_timer_.detach();
  record_reader_.detach();
}

}  // namespace pelmoran::ext_host

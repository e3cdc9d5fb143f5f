/*
 * Tracks whether the TPM is usable, with a mutex-guarded state. A look is due when the state is
 * kUnknown, or when it is kNotNow and the retry time has passed. usable_now never waits: when a
 * look is due it marks the state kLooking and hands the caller a Look token. usable waits on the
 * condition variable while a look is under way, then probes on its own thread if one is due.
 * finish stores the probe's answer and wakes waiters; a Look dropped unrun calls abandon, which
 * resets the state to kUnknown so the next question looks again.
 */
#include "quick/tpm_availability.hpp"

#include <chrono>
#include <utility>

namespace pelmoran::store {
namespace {

// A steady clock keeps wall-clock changes from moving the retry time.
std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

TpmAvailability::TpmAvailability(std::uint64_t retry_after_ms, Clock now_ms)
    : retry_after_ms_(retry_after_ms), now_ms_(now_ms ? std::move(now_ms) : Clock(steady_ms)) {}

// The `now >= failed_at_` test keeps the unsigned subtraction from wrapping if an injected clock
// goes back. Example: with failed_at_ 1000 and a retry of 5000, a look is due at 6000 but not at
// 5999.
bool TpmAvailability::due(std::uint64_t now) const {
  return state_ == State::kUnknown ||
         (state_ == State::kNotNow && now >= failed_at_ && now - failed_at_ >= retry_after_ms_);
}

TpmAvailability::Now TpmAvailability::usable_now() {
  const std::uint64_t now = now_ms_();
  std::lock_guard lock(mutex_);
  Now answer;
  if (due(now)) {
    // Setting kLooking before handing out the token makes every later caller wait for this look
    // instead of starting another.
    state_ = State::kLooking;
    answer.look = Look(*this);
  }
  answer.usable = state_ == State::kUsable;
  return answer;
}

void TpmAvailability::Look::run(PlatformKey& key) {
  // Clearing the owner first means a second run, or the destructor, does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->run(key);
}

void TpmAvailability::Look::give_up() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->abandon();
}

bool TpmAvailability::usable(PlatformKey& key) {
  {
    std::unique_lock lock(mutex_);
    looked_.wait(lock, [&] { return state_ != State::kLooking; });
    // A look that just ended for now is not repeated at once for a caller that waited for it.
    if (!due(now_ms_())) return state_ == State::kUsable;
    state_ = State::kLooking;
  }
  // The probe runs with the mutex released, so other callers can still take the lock and wait on
  // the condition variable.
  run(key);
  std::lock_guard lock(mutex_);
  return state_ == State::kUsable;
}

void TpmAvailability::run(PlatformKey& key) { finish(key.probe_tpm()); }

void TpmAvailability::abandon() {
  {
    std::lock_guard lock(mutex_);
    state_ = State::kUnknown;
  }
  looked_.notify_all();
}

void TpmAvailability::finish(TpmPresence presence) {
  const std::uint64_t now = now_ms_();
  {
    std::lock_guard lock(mutex_);
    switch (presence) {
      case TpmPresence::kUsable:
        state_ = State::kUsable;
        break;
      case TpmPresence::kAbsent:
        state_ = State::kAbsent;
        break;
      case TpmPresence::kNotNow:
        state_ = State::kNotNow;
        failed_at_ = now;
        break;
    }
  }
  looked_.notify_all();
}

}  // namespace pelmoran::store

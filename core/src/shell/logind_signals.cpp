#include "shell/logind_signals.hpp"

namespace pelmoran::session {

MappedSignal map_logind_signal(LogindSignal signal, bool value, const SessionView& view,
                               std::int64_t now_ms) {
  using K = shell::SessionEventKind;
  SessionView next = view;
  switch (signal) {
    // A Lock signal counts even when an earlier one is remembered: many screen lockers never
    // report the unlock, so a remembered "locked" must not swallow the next lock. Only the
    // locker's own hint, which it lowers when it unlocks, says the page already locked.
    case LogindSignal::kLock:
      next.lock_signal = true;
      if (view.locked_hint) return {std::nullopt, next};
      next.lock_unanswered_since = now_ms;
      return {shell::SessionEvent{K::kLock}, next};
    // A locker that ignored the Unlock signal, or has not caught up with it, still shows its lock
    // screen: Phone nearby and the bridge must not take the session for unlocked.
    case LogindSignal::kUnlock:
      next.lock_signal = false;
      next.lock_unanswered_since.reset();
      if (next.locked()) return {std::nullopt, next};
      return {shell::SessionEvent{K::kUnlock}, next};
    // logind reports only changes; the same value again (read anew after an invalidation) adds
    // nothing. The locker lifting its lock ends the Lock signal's too: that is how most lockers
    // report an unlock.
    case LogindSignal::kLockedHint:
      if (value == view.locked_hint) return {std::nullopt, next};
      next.locked_hint = value;
      next.lock_unanswered_since.reset();
      if (value) {
        const bool answers = view.lock_unanswered_since &&
                             now_ms - *view.lock_unanswered_since <= kLockAnswerWindowMs;
        if (answers) return {std::nullopt, next};
        return {shell::SessionEvent{K::kLock}, next};
      }
      next.lock_signal = false;
      return {shell::SessionEvent{K::kUnlock}, next};
    case LogindSignal::kActive:
      if (value == view.active) return {std::nullopt, next};
      next.active = value;
      if (value) {
        return {
            shell::SessionEvent{K::kOther, view.remote ? kRemoteConnectCode : kConsoleConnectCode},
            next};
      }
      return {shell::SessionEvent{view.remote ? K::kRemoteDisconnect : K::kConsoleDisconnect},
              next};
    case LogindSignal::kRemoved:
      return {shell::SessionEvent{K::kLogoff}, next};
    case LogindSignal::kPrepareForSleep:
      return {shell::SessionEvent{value ? K::kSuspend : K::kResume}, next};
  }
  return {std::nullopt, next};
}

}  // namespace pelmoran::session

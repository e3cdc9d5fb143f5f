#include "shell/logind_signals.hpp"

namespace pelmoran::session {

MappedSignal map_logind_signal(LogindSignal signal, bool value, const SessionView& view) {
  using K = shell::SessionEventKind;
  SessionView next = view;
  switch (signal) {
    // Every Lock signal counts: many screen lockers never report the unlock, so a remembered
    // "locked" must not swallow the next lock.
    case LogindSignal::kLock:
      next.lock_signal = true;
      return {shell::SessionEvent{K::kLock}, next};
    // A locker that ignored the Unlock signal, or has not caught up with it, still shows its lock
    // screen: Phone nearby and the bridge must not take the session for unlocked.
    case LogindSignal::kUnlock:
      next.lock_signal = false;
      if (next.locked()) return {std::nullopt, next};
      return {shell::SessionEvent{K::kUnlock}, next};
    // logind reports only changes; the same value again (read anew after an invalidation) adds
    // nothing. The locker lifting its lock ends the Lock signal's too: that is how most lockers
    // report an unlock.
    case LogindSignal::kLockedHint:
      if (value == view.locked_hint) return {std::nullopt, next};
      next.locked_hint = value;
      if (value) return {shell::SessionEvent{K::kLock}, next};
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

#pragma once

#include <cstdint>
#include <optional>

#include "shell/session_events.hpp"

// How the session watch reads what systemd-logind says about our session, apart from D-Bus.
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
// LockedHint as it is. The session counts as unlocked only when neither says locked: a screen
// whose locker still reports it locked is locked, whatever signals came.
struct SessionView {
  bool lock_signal = false;  // a Lock signal in force: no Unlock signal, no LockedHint fall since
  bool locked_hint = false;  // LockedHint as logind last reported it
  bool active = true;
  bool remote = false;
  // When the last Lock signal locked the page, until the locker answers it (LockedHint rises),
  // an Unlock signal or a fall of LockedHint ends it; CLOCK_BOOTTIME milliseconds.
  std::optional<std::int64_t> lock_unanswered_since;

  bool locked() const { return lock_signal || locked_hint; }
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// A LockedHint that rises within this time of a Lock signal that locked is the screen locker
// answering that signal, not a second lock: lockers that obey the signal raise the hint well
// within it (GNOME's shield is up in under a second).
inline constexpr std::int64_t kLockAnswerWindowMs = 2'000;

// Codes that the kOther events carry for a session that became active again.
inline constexpr std::uint32_t kConsoleConnectCode = 1;
inline constexpr std::uint32_t kRemoteConnectCode = 3;

struct MappedSignal {
  std::optional<shell::SessionEvent> event;  // none when the signal changes nothing
  SessionView view;                          // the view after the signal
};

// The event for one signal, received at `now_ms` (CLOCK_BOOTTIME), and the view that follows it.
// One lock per lock: a Lock signal locks unless LockedHint already says locked; a rise of
// LockedHint locks unless it answers a Lock signal that locked within kLockAnswerWindowMs, so a
// locker that ignored the signal and locks for real later still locks the page. An Unlock signal
// unlocks unless LockedHint still says locked; LockedHint falling to false unlocks, ending a Lock
// signal's lock with it.
MappedSignal map_logind_signal(LogindSignal signal, bool value, const SessionView& view,
                               std::int64_t now_ms);

}  // namespace pelmoran::session

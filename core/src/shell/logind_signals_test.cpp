#include "shell/logind_signals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace pelmoran::session {
namespace {

using K = shell::SessionEventKind;
using shell::SessionEvent;

TEST(LogindSignals, EachSignalGivesItsEvent) {
  using S = LogindSignal;
  struct Case {
    SessionView before;
    S signal;
    bool value;
    std::optional<SessionEvent> event;
    SessionView after;
  };
  // {Lock signal in force, LockedHint, active, remote}
  const SessionView open{false, false, true, false};
  const SessionView signalled{true, false, true, false};
  const SessionView hinted{false, true, true, false};
  const SessionView both{true, true, true, false};
  const SessionView away{false, false, false, false};
  const SessionView remote{false, false, true, true};
  const SessionView remote_away{false, false, false, true};
  const Case cases[] = {
      {open, S::kLock, true, SessionEvent{K::kLock}, signalled},
      {signalled, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kLockedHint, true, SessionEvent{K::kLock}, hinted},
      {hinted, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // A Lock signal that the screen locker ignored, then a real lock that only LockedHint
      // reports: the page locks again.
      {signalled, S::kLockedHint, true, SessionEvent{K::kLock}, both},
      // A locker that ignores Unlock keeps the session locked until its LockedHint falls.
      {both, S::kUnlock, false, std::nullopt, hinted},
      {hinted, S::kUnlock, false, std::nullopt, hinted},
      {hinted, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // The locker unlocking says so only through LockedHint: the Lock signal's lock ends too.
      {both, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // The same LockedHint again, read anew after an invalidation.
      {hinted, S::kLockedHint, true, std::nullopt, hinted},
      {open, S::kLockedHint, false, std::nullopt, open},
      {signalled, S::kLockedHint, false, std::nullopt, signalled},
      // A locker that never reports anything: the next Lock signal still locks.
      {signalled, S::kLock, true, SessionEvent{K::kLock}, signalled},
      {hinted, S::kLock, true, SessionEvent{K::kLock}, both},
      {open, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kActive, false, SessionEvent{K::kConsoleDisconnect}, away},
      {remote, S::kActive, false, SessionEvent{K::kRemoteDisconnect}, remote_away},
      {away, S::kActive, true, SessionEvent{K::kOther, kConsoleConnectCode}, open},
      {remote_away, S::kActive, true, SessionEvent{K::kOther, kRemoteConnectCode}, remote},
      {open, S::kActive, true, std::nullopt, open},
      {both, S::kRemoved, true, SessionEvent{K::kLogoff}, both},
      {open, S::kPrepareForSleep, true, SessionEvent{K::kSuspend}, open},
      {open, S::kPrepareForSleep, false, SessionEvent{K::kResume}, open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.signal) << " " << c.value << " from "
                                      << c.before.lock_signal << c.before.locked_hint);
    const auto mapped = map_logind_signal(c.signal, c.value, c.before);
    EXPECT_EQ(mapped.event, c.event);
    EXPECT_EQ(mapped.view, c.after);
  }
}

// logind and a screen locker in random orders, as the watch meets them. logind keeps LockedHint
// and reports only its changes; the locker answers the Lock and Unlock signals some time later,
// or ignores either of them (each seed draws which), and locks or unlocks on its own too; the
// watch may read LockedHint again after an invalidation. After every step: the session reads
// locked exactly while a Lock signal is in force (no Unlock signal or fall of LockedHint since) or
// LockedHint is true, so never unlocked while the locker's hint is; every Lock signal and every
// rise of LockedHint locked the page; no lock and no unlock came from anything else.
TEST(LogindSignals, TheSessionReadsUnlockedOnlyWhenNeitherSaysLocked) {
  enum class Step {
    kLockSignal,
    kUnlockSignal,
    kLockerAnswers,
    kLockerLocks,
    kLockerUnlocks,
    kReadHintAgain,
  };
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937 random(seed);
    const bool obeys_lock = (seed & 1) != 0;
    const bool obeys_unlock = (seed & 2) != 0;
    bool hint = (seed & 4) != 0;  // logind's LockedHint
    bool signal_in_force = false;
    std::optional<bool> answer;  // what the locker is about to set its hint to
    SessionView view{false, hint, true, false};
    bool reads_locked = view.locked();  // as the session's events last said
    std::string trail = std::string(obeys_lock ? "+lock" : "-lock") +
                        (obeys_unlock ? "+unlock " : "-unlock ") + (hint ? "h:" : "f:");
    for (int i = 0; i < 40; ++i) {
      const auto step = static_cast<Step>(std::uniform_int_distribution<int>(0, 5)(random));
      std::optional<std::pair<LogindSignal, bool>> delivered;
      bool must_lock = false;
      auto set_hint = [&](bool value) {
        if (value == hint) return;  // no change, nothing sent
        hint = value;
        delivered = {LogindSignal::kLockedHint, value};
        must_lock = value;
        if (!value) signal_in_force = false;
      };
      switch (step) {
        case Step::kLockSignal:
          delivered = {LogindSignal::kLock, true};
          must_lock = true;
          signal_in_force = true;
          if (obeys_lock) answer = true;
          trail += "L";
          break;
        case Step::kUnlockSignal:
          // logind's Unlock only signals; LockedHint stays as the locker leaves it.
          delivered = {LogindSignal::kUnlock, false};
          signal_in_force = false;
          if (obeys_unlock) answer = false;
          trail += "U";
          break;
        case Step::kLockerAnswers:
          trail += "a";
          if (answer) set_hint(*std::exchange(answer, std::nullopt));
          break;
        case Step::kLockerLocks:
        case Step::kLockerUnlocks:
          trail += step == Step::kLockerLocks ? "h" : "f";
          set_hint(step == Step::kLockerLocks);
          break;
        case Step::kReadHintAgain:
          delivered = {LogindSignal::kLockedHint, hint};
          trail += "r";
          break;
      }
      if (!delivered) continue;
      const auto mapped = map_logind_signal(delivered->first, delivered->second, view);
      const bool locked = mapped.event == SessionEvent{K::kLock};
      const bool unlocked = mapped.event == SessionEvent{K::kUnlock};
      const bool says_locked = delivered->second && delivered->first != LogindSignal::kUnlock;
      ASSERT_TRUE(!must_lock || locked) << "seed " << seed << ": a lock was lost after " << trail;
      ASSERT_TRUE(!locked || says_locked)
          << "seed " << seed << ": a lock from nothing after " << trail;
      ASSERT_TRUE(!unlocked || !says_locked)
          << "seed " << seed << ": an unlock from nothing after " << trail;
      if (locked) reads_locked = true;
      if (unlocked) reads_locked = false;
      view = mapped.view;
      ASSERT_EQ(view.locked_hint, hint) << "seed " << seed << " after " << trail;
      ASSERT_TRUE(!hint || reads_locked)
          << "seed " << seed << ": unlocked while the locker's hint says locked after " << trail;
      ASSERT_EQ(reads_locked, signal_in_force || hint) << "seed " << seed << " after " << trail;
      ASSERT_EQ(view.locked(), reads_locked) << "seed " << seed << " after " << trail;
    }
  }
}

}  // namespace
}  // namespace pelmoran::session

#include "shell/logind_signals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
  constexpr std::int64_t kNow = 100'000;
  // {Lock signal in force, LockedHint, active, remote, a Lock unanswered since}
  auto view = [](bool signal, bool hint, std::optional<std::int64_t> since = std::nullopt,
                 bool active = true, bool remote = false) {
    return SessionView{signal, hint, active, remote, since};
  };
  const SessionView open = view(false, false);
  const SessionView signalled = view(true, false);
  const SessionView just_signalled = view(true, false, kNow);
  const SessionView hinted = view(false, true);
  const SessionView both = view(true, true);
  const SessionView away = view(false, false, std::nullopt, false);
  const SessionView remote = view(false, false, std::nullopt, true, true);
  const SessionView remote_away = view(false, false, std::nullopt, false, true);
  const Case cases[] = {
      {open, S::kLock, true, SessionEvent{K::kLock}, just_signalled},
      {just_signalled, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kLockedHint, true, SessionEvent{K::kLock}, hinted},
      {hinted, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // The locker answering the Lock signal: the page locked once.
      {view(true, false, kNow - 300), S::kLockedHint, true, std::nullopt, both},
      {view(true, false, kNow - kLockAnswerWindowMs), S::kLockedHint, true, std::nullopt, both},
      // A Lock signal that the screen locker ignored, then a real lock that only LockedHint
      // reports: the page locks again.
      {view(true, false, kNow - kLockAnswerWindowMs - 1), S::kLockedHint, true,
       SessionEvent{K::kLock}, both},
      {signalled, S::kLockedHint, true, SessionEvent{K::kLock}, both},
      // The locker's hint already says locked: the Lock signal is not a second lock.
      {hinted, S::kLock, true, std::nullopt, both},
      // A locker that ignores Unlock keeps the session locked until its LockedHint falls.
      {both, S::kUnlock, false, std::nullopt, hinted},
      {hinted, S::kUnlock, false, std::nullopt, hinted},
      // The locker unlocking says so only through LockedHint: the Lock signal's lock ends too.
      {both, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // The same LockedHint again, read anew after an invalidation.
      {hinted, S::kLockedHint, true, std::nullopt, hinted},
      {open, S::kLockedHint, false, std::nullopt, open},
      {just_signalled, S::kLockedHint, false, std::nullopt, just_signalled},
      // A locker that never reports anything: the next Lock signal still locks.
      {signalled, S::kLock, true, SessionEvent{K::kLock}, just_signalled},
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
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.signal) << " " << c.value << " from "
                 << c.before.lock_signal << c.before.locked_hint << " unanswered for "
                 << (c.before.lock_unanswered_since ? kNow - *c.before.lock_unanswered_since : -1));
    const auto mapped = map_logind_signal(c.signal, c.value, c.before, kNow);
    EXPECT_EQ(mapped.event, c.event);
    EXPECT_EQ(mapped.view, c.after);
  }
}

// logind and a screen locker in random orders, as the watch meets them. logind keeps LockedHint
// and reports only its changes; the locker answers the Lock and Unlock signals some time later,
// or ignores either of them (each seed draws which), and locks or unlocks on its own too; the
// watch may read LockedHint again after an invalidation; time passes between steps. After every
// step: the session reads locked exactly while a Lock signal is in force (no Unlock signal or
// fall of LockedHint since) or LockedHint is true, so never unlocked while the locker's hint is;
// one lock per lock: a Lock signal locks the page exactly when the hint is not already up, a rise
// of the hint exactly when it does not come within the window of a Lock signal that locked with
// nothing between; no lock and no unlock came from anything else.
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
    std::int64_t now = 50'000;
    // What logind said, as (when, signal, value); the hint's entries are its changes only.
    std::vector<std::tuple<std::int64_t, LogindSignal, bool>> said;
    // The last Lock signal that locked the page: when, and its place in `said`.
    std::optional<std::pair<std::int64_t, std::size_t>> last_locking_signal;
    SessionView view{false, hint, true, false, std::nullopt};
    bool reads_locked = view.locked();  // as the session's events last said
    std::string trail = std::string(obeys_lock ? "+lock" : "-lock") +
                        (obeys_unlock ? "+unlock " : "-unlock ") + (hint ? "h:" : "f:");
    for (int i = 0; i < 40; ++i) {
      const auto step = static_cast<Step>(std::uniform_int_distribution<int>(0, 5)(random));
      now += std::uniform_int_distribution<int>(0, 1'500)(random);
      std::optional<std::pair<LogindSignal, bool>> delivered;
      bool must_lock = false;
      // Nothing but the hint's rise since the last Lock signal that locked, within the window.
      auto answers_a_lock = [&] {
        if (!last_locking_signal || now - last_locking_signal->first > kLockAnswerWindowMs) {
          return false;
        }
        for (std::size_t k = last_locking_signal->second + 1; k < said.size(); ++k) {
          const LogindSignal what = std::get<1>(said[k]);
          if (what == LogindSignal::kUnlock || what == LogindSignal::kLockedHint) return false;
        }
        return true;
      };
      auto set_hint = [&](bool value) {
        if (value == hint) return;  // no change, nothing sent
        hint = value;
        delivered = {LogindSignal::kLockedHint, value};
        must_lock = value && !answers_a_lock();
        if (!value) signal_in_force = false;
      };
      switch (step) {
        case Step::kLockSignal:
          delivered = {LogindSignal::kLock, true};
          must_lock = !hint;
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
      trail += "@" + std::to_string(now) + " ";
      const auto mapped = map_logind_signal(delivered->first, delivered->second, view, now);
      const bool locked = mapped.event == SessionEvent{K::kLock};
      const bool unlocked = mapped.event == SessionEvent{K::kUnlock};
      const bool says_locked = delivered->second && delivered->first != LogindSignal::kUnlock;
      ASSERT_TRUE(!must_lock || locked) << "seed " << seed << ": a lock was lost after " << trail;
      ASSERT_TRUE(!locked || must_lock)
          << "seed " << seed << ": a second lock for one lock after " << trail;
      ASSERT_TRUE(!locked || says_locked)
          << "seed " << seed << ": a lock from nothing after " << trail;
      if (step != Step::kReadHintAgain) said.emplace_back(now, delivered->first, delivered->second);
      if (locked && delivered->first == LogindSignal::kLock) {
        last_locking_signal = {now, said.size() - 1};
      }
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

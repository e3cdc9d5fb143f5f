#include "shell/session_watch_logind.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/keyring_session.hpp"
#include "support/private_system_bus.hpp"
#include "support/temp_folder.hpp"
#include "thread/thread.hpp"

namespace pelmoran::session {
namespace {

using namespace std::chrono_literals;
using K = shell::SessionEventKind;
using shell::SessionEvent;

TEST(LogindMapping, EachSignalGivesItsEvent) {
  using S = LogindSignal;
  struct Case {
    SessionView before;
    S signal;
    bool value;
    std::optional<SessionEvent> event;
    SessionView after;
  };
  // {locked, LockedHint, active, remote}
  const SessionView open{false, false, true, false};
  const SessionView locked{true, false, true, false};
  const SessionView hinted{true, true, true, false};
  // Unlocked by the signal while the locker's LockedHint stays true.
  const SessionView stale_hint{false, true, true, false};
  const SessionView away{false, false, false, false};
  const SessionView remote{false, false, true, true};
  const SessionView remote_away{false, false, false, true};
  const Case cases[] = {
      {open, S::kLock, true, SessionEvent{K::kLock}, locked},
      {locked, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kLockedHint, true, SessionEvent{K::kLock}, hinted},
      {hinted, S::kLockedHint, false, SessionEvent{K::kUnlock}, open},
      // A Lock signal that the screen locker ignored, then a real lock that only LockedHint
      // reports: the page locks again. The locker confirming a lock likewise locks once more.
      {locked, S::kLockedHint, true, SessionEvent{K::kLock}, hinted},
      // The same LockedHint again, read anew after an invalidation.
      {hinted, S::kLockedHint, true, std::nullopt, hinted},
      {open, S::kLockedHint, false, std::nullopt, open},
      {locked, S::kLockedHint, false, std::nullopt, locked},
      // An unlock by either ends the lock, once.
      {hinted, S::kUnlock, false, SessionEvent{K::kUnlock}, stale_hint},
      {stale_hint, S::kLockedHint, false, std::nullopt, open},
      // ... and a lock after it, by the signal, is ended by the locker's LockedHint.
      {stale_hint, S::kLock, true, SessionEvent{K::kLock}, hinted},
      // A locker that never reports the unlock: the next Lock signal still locks.
      {locked, S::kLock, true, SessionEvent{K::kLock}, locked},
      {open, S::kUnlock, false, SessionEvent{K::kUnlock}, open},
      {open, S::kActive, false, SessionEvent{K::kConsoleDisconnect}, away},
      {remote, S::kActive, false, SessionEvent{K::kRemoteDisconnect}, remote_away},
      {away, S::kActive, true, SessionEvent{K::kOther, kConsoleConnectCode}, open},
      {remote_away, S::kActive, true, SessionEvent{K::kOther, kRemoteConnectCode}, remote},
      {open, S::kActive, true, std::nullopt, open},
      {hinted, S::kRemoved, true, SessionEvent{K::kLogoff}, hinted},
      {open, S::kPrepareForSleep, true, SessionEvent{K::kSuspend}, open},
      {open, S::kPrepareForSleep, false, SessionEvent{K::kResume}, open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.signal) << " " << c.value << " from "
                                      << c.before.locked << c.before.locked_hint);
    const SessionView before = c.before;
    const auto mapped = map_logind_signal(c.signal, c.value, before);
    EXPECT_EQ(mapped.event, c.event);
    EXPECT_EQ(mapped.view, c.after);
    EXPECT_EQ(before, c.before);
  }
}

// logind and a screen locker in random orders, as the watch meets them: logind keeps LockedHint
// and reports only its changes; the locker may ignore a Lock signal, lock later on its own, or
// unlock without any Unlock signal; the watch may read LockedHint again after an invalidation.
// After every step: every Lock signal and every change of LockedHint to true has locked the page,
// no lock came from anything else, every unlock reached the watch unless it already counted the
// session unlocked, the view keeps LockedHint as logind does and says what the watch last
// reported.
TEST(LogindMapping, EveryLockReachesThePageInAnyOrder) {
  enum class Step { kLockSignal, kUnlockSignal, kLockerLocks, kLockerUnlocks, kReadHintAgain };
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937 random(seed);
    bool hint = (seed & 1) != 0;  // logind's LockedHint
    SessionView view;
    view.locked = view.locked_hint = hint;  // as the watch reads it at the start
    std::string trail;
    for (int i = 0; i < 40; ++i) {
      const auto step = static_cast<Step>(std::uniform_int_distribution<int>(0, 4)(random));
      std::optional<std::pair<LogindSignal, bool>> delivered;
      bool must_lock = false;
      bool must_unlock = false;
      switch (step) {
        case Step::kLockSignal:
          delivered = {LogindSignal::kLock, true};
          must_lock = true;
          trail += "L";
          break;
        case Step::kUnlockSignal:
          // logind's Unlock only signals; LockedHint stays as the locker left it.
          delivered = {LogindSignal::kUnlock, false};
          must_unlock = true;
          trail += "U";
          break;
        case Step::kLockerLocks:
        case Step::kLockerUnlocks: {
          const bool value = step == Step::kLockerLocks;
          trail += value ? "h" : "f";
          if (value == hint) break;  // no change, nothing sent
          hint = value;
          delivered = {LogindSignal::kLockedHint, value};
          must_lock = value;
          must_unlock = !value;
          break;
        }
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
      // An unlock reported before (the other way) need not come twice.
      ASSERT_TRUE(!must_unlock || unlocked || !view.locked)
          << "seed " << seed << ": an unlock was lost after " << trail;
      ASSERT_TRUE(!locked || says_locked)
          << "seed " << seed << ": a lock from nothing after " << trail;
      ASSERT_TRUE(!unlocked || !says_locked)
          << "seed " << seed << ": an unlock from nothing after " << trail;
      view = mapped.view;
      ASSERT_EQ(view.locked_hint, hint) << "seed " << seed << " after " << trail;
      if (mapped.event) {
        ASSERT_EQ(view.locked, locked) << "seed " << seed << " after " << trail;
      }
      if (must_unlock) {
        ASSERT_FALSE(view.locked) << "seed " << seed << " after " << trail;
      }
    }
  }
}

TEST(LogindMapping, RetriesComeQuicklyThirtyTimesThenSlowly) {
  EXPECT_EQ(retry_delay_ms(1), 2'000u);
  EXPECT_EQ(retry_delay_ms(29), 2'000u);
  EXPECT_EQ(retry_delay_ms(30), 30'000u);
  EXPECT_EQ(retry_delay_ms(0xffff'ffffu), 30'000u);
}

// --- against logind's stand-in on a private system bus ---

using testing::kLogind;
using testing::kManager;
using testing::kSession;
using testing::PrivateSystemBus;

// Records every vault lock; keeps a suspend's notifier for the test to decide.
class TestSink : public shell::SessionWatchSink {
 public:
  void lock_vault(std::chrono::nanoseconds delay, std::function<void()> decided) override {
    std::lock_guard lock(mutex);
    delays.push_back(delay);
    if (decided) pending = std::move(decided);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return delays.size();
  }
  std::function<void()> take_pending() {
    std::lock_guard lock(mutex);
    return std::exchange(pending, nullptr);
  }
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> delays;
  std::function<void()> pending;
};

class LogindWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_ID", "c1", 1);
    ASSERT_TRUE(bus_.start());
    watch_.emplace(sink_, [this] { return &link_; });
    auto t = thread::start({thread::kLockWatch}, [this] { watch_->run(); });
    ASSERT_TRUE(t);
    thread_ = std::move(*t);
    // Subscribed to our session once its sleep lock is held.
    ASSERT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  }
  void TearDown() override {
    if (watch_) watch_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<SessionEvent> next_event(std::chrono::milliseconds wait = 5s) {
    auto m = inbox_.second.recv_for(wait);
    if (!m) return std::nullopt;
    return std::get<SessionEvent>(*m);
  }

  testing::TempFolder folder_;
  PrivateSystemBus bus_{folder_.path()};
  std::pair<thread::Sender<ext_unlock::ProxMessage>, thread::Receiver<ext_unlock::ProxMessage>>
      inbox_ = thread::channel<ext_unlock::ProxMessage>();
  ext_unlock::ProxLink link_{inbox_.first, std::make_shared<ext_unlock::PhoneUnlockState>()};
  TestSink sink_;
  std::optional<LogindWatch> watch_;
  thread::Thread thread_;
};

TEST_F(LogindWatchTest, SessionSignalsAndPropertiesBecomeEvents) {
  const char* session = "org.freedesktop.login1.Session";
  ASSERT_TRUE(bus_.call(kSession, session, "Lock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  EXPECT_TRUE(link_.shared->session_locked);
  // A locker that ignored the Lock signal and locks for real later, reporting it only through
  // LockedHint: the vault locks again.
  ASSERT_TRUE(bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  // The locker unlocking says so only through LockedHint.
  ASSERT_TRUE(bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", FALSE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});
  EXPECT_FALSE(link_.shared->session_locked);
  ASSERT_TRUE(bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  ASSERT_TRUE(bus_.call(kSession, session, "Unlock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});

  ASSERT_TRUE(bus_.set_session("Active", false));
  EXPECT_EQ(next_event(), SessionEvent{K::kConsoleDisconnect});
  ASSERT_TRUE(bus_.set_session("Active", true));
  EXPECT_EQ(next_event(), (SessionEvent{K::kOther, kConsoleConnectCode}));
  ASSERT_TRUE(bus_.set_session("Remote", true));
  ASSERT_TRUE(bus_.set_session("Active", false));
  EXPECT_EQ(next_event(), SessionEvent{K::kRemoteDisconnect});

  // Another session going away is not ours.
  ASSERT_TRUE(
      bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "SessionRemoved",
                            g_variant_new("(so)", "c2", "/org/freedesktop/login1/session/c2")));
  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "SessionRemoved",
                                    g_variant_new("(so)", "c1", kSession)));
  EXPECT_EQ(next_event(), SessionEvent{K::kLogoff});
  EXPECT_FALSE(next_event(300ms));

  std::lock_guard lock(sink_.mutex);
  // Three locks, both disconnects and the logoff, each with the session lock's delay.
  EXPECT_EQ(sink_.delays, std::vector<std::chrono::nanoseconds>(6, 2s));
}

TEST_F(LogindWatchTest, SuspendIsHeldBackUntilTheLockIsDecided) {
  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kSuspend});
  ASSERT_TRUE(testing::wait_until([&] { return sink_.count() == 1; }));
  EXPECT_EQ(sink_.delays[0], 600ms);
  // Not yet decided: the sleep lock is still held.
  EXPECT_TRUE(bus_.inhibiting());
  auto decided = sink_.take_pending();
  ASSERT_TRUE(decided);
  decided();
  EXPECT_TRUE(testing::wait_until([&] { return !bus_.inhibiting(); }));

  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", FALSE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kResume});
  EXPECT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  EXPECT_EQ(sink_.count(), 1u);

  // A lock that is never decided lets the machine sleep after its bound all the same.
  ASSERT_TRUE(bus_.emit_from_logind(kManager, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", TRUE)));
  EXPECT_EQ(next_event(), SessionEvent{K::kSuspend});
  EXPECT_TRUE(testing::wait_until([&] { return !bus_.inhibiting(); }));
}

TEST_F(LogindWatchTest, SignalsFromAnyoneButLogindAreIgnored) {
  const auto other = bus_.connect();
  ASSERT_TRUE(other);
  const std::string watcher = watch_->connection_name();
  ASSERT_FALSE(watcher.empty());
  // Broadcast, and addressed straight to the watch.
  for (const char* destination : {static_cast<const char*>(nullptr), watcher.c_str()}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(other.get(), destination, kSession,
                                              "org.freedesktop.login1.Session", "Lock", nullptr,
                                              nullptr));
    ASSERT_TRUE(g_dbus_connection_emit_signal(other.get(), destination, kManager,
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", TRUE), nullptr));
  }
  ASSERT_TRUE(g_dbus_connection_flush_sync(other.get(), nullptr, nullptr));
  // The first events to arrive are logind's own.
  ASSERT_TRUE(bus_.call(kSession, "org.freedesktop.login1.Session", "Unlock", nullptr));
  ASSERT_TRUE(bus_.call(kSession, "org.freedesktop.login1.Session", "Lock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  // The vault's lock follows the event's delivery.
  EXPECT_TRUE(testing::wait_until([&] { return sink_.count() != 0; }));
  EXPECT_EQ(sink_.count(), 1u);
  EXPECT_TRUE(bus_.inhibiting());
}

TEST_F(LogindWatchTest, ANewLogindOrANewBusIsWatchedAgain) {
  // logind restarts under a new unique name: the old owner's sleep lock went with it, the new one
  // gets one, and its signals are heard.
  bus_.stop_logind();
  ASSERT_TRUE(bus_.start_logind());
  ASSERT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  ASSERT_TRUE(testing::wait_until([&] {
    bus_.call(kSession, "org.freedesktop.login1.Session", "Lock", nullptr);
    return next_event(100ms) == SessionEvent{K::kLock};
  }));

  // The bus itself goes away and comes back at the same address.
  bus_.stop();
  ASSERT_TRUE(testing::wait_until([&] { return watch_->connection_name().empty(); }));
  ASSERT_TRUE(bus_.start());
  ASSERT_TRUE(testing::wait_until([&] { return bus_.inhibiting(); }));
  ASSERT_TRUE(testing::wait_until([&] {
    bus_.call(kSession, "org.freedesktop.login1.Session", "Lock", nullptr);
    return next_event(100ms) == SessionEvent{K::kLock};
  }));
}

}  // namespace
}  // namespace pelmoran::session

#include "shell/session_watch_logind.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  auto hint = [&](bool value) {
    return bus_.call(kSession, session, "SetLockedHint", g_variant_new("(b)", value));
  };
  // One lock per lock: a locker that answers the Lock signal by raising LockedHint.
  ASSERT_TRUE(bus_.call(kSession, session, "Lock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  EXPECT_TRUE(link_.shared->session_locked);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(hint(true));
  EXPECT_FALSE(next_event(500ms));
  // The locker unlocking says so only through LockedHint.
  ASSERT_TRUE(hint(false));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});
  EXPECT_FALSE(link_.shared->session_locked);
  // The hint first, then the Lock signal: one lock too.
  ASSERT_TRUE(hint(true));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  ASSERT_TRUE(bus_.call(kSession, session, "Lock", nullptr));
  EXPECT_FALSE(next_event(500ms));
  ASSERT_TRUE(hint(false));
  EXPECT_EQ(next_event(), SessionEvent{K::kUnlock});
  // A locker that ignored the Lock signal and locks for real later, reporting it only through
  // LockedHint: the vault locks again.
  ASSERT_TRUE(bus_.call(kSession, session, "Lock", nullptr));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(hint(true));
  EXPECT_EQ(next_event(), SessionEvent{K::kLock});
  // A locker that ignores the Unlock signal still shows its lock screen: still locked.
  ASSERT_TRUE(bus_.call(kSession, session, "Unlock", nullptr));
  EXPECT_FALSE(next_event(300ms));
  EXPECT_TRUE(link_.shared->session_locked);
  ASSERT_TRUE(hint(false));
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
  // Four locks, both disconnects and the logoff, each with the session lock's delay.
  EXPECT_EQ(sink_.delays, std::vector<std::chrono::nanoseconds>(7, 2s));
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

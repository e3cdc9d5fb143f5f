#include <gio/gio.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proximity/event_log_journald.hpp"
#include "proximity/idle_clock.hpp"
#include "proximity/keep_awake_logind.hpp"
#include "proximity/pc_lock_logind.hpp"
#include "support/keyring_session.hpp"
#include "support/private_system_bus.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::prox {
namespace {

using namespace std::chrono_literals;

// --- event log and recent events ---

TEST(EventLog, NamesGiveTheirNumberAndSentence) {
  struct Case {
    std::string_view name;
    std::uint32_t id;
    std::string text;
  };
  const Case cases[] = {
      {"pc_locked_phone_away", 1001,
       "Pelmoran Phone nearby: this PC was locked because the paired phone went away."},
      {"vault_unlocked_by_phone", 1002,
       "Pelmoran Phone nearby: the vault was unlocked with the paired phone."},
      {"extension_unlocked_by_phone", 1003,
       "Pelmoran Phone nearby: the browser extension was unlocked with the paired phone (the "
       "desktop app stays locked)."},
      {"phone_paired", 1000, "Pelmoran Phone nearby: phone_paired"},
      // Case matters, and so does every byte.
      {"PC_LOCKED_PHONE_AWAY", 1000, "Pelmoran Phone nearby: PC_LOCKED_PHONE_AWAY"},
      {"pc_locked_phone_away ", 1000, "Pelmoran Phone nearby: pc_locked_phone_away "},
      {"", 1000, "Pelmoran Phone nearby: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = event_log_entry(c.name);
    EXPECT_EQ(entry.id, c.id);
    EXPECT_EQ(entry.text, c.text);
  }
  EXPECT_EQ(event_log_entry("pc_locked_phone_away").text.size(), 77u);
  EXPECT_EQ(event_log_entry("vault_unlocked_by_phone").text.size(), 68u);
  EXPECT_EQ(event_log_entry("extension_unlocked_by_phone").text.size(), 111u);
}

TEST(EventLog, JournalEntryCarriesIdentifierAndNumber) {
  EXPECT_EQ(journal_fields(event_log_entry("vault_unlocked_by_phone")),
            (std::vector<std::string>{
                "MESSAGE=Pelmoran Phone nearby: the vault was unlocked with the paired phone.",
                "PRIORITY=6", "SYSLOG_IDENTIFIER=Pelmoran", "PELMORAN_EVENT_ID=1002"}));
  // Where no journal runs (as in this test), the entry is lost without a word.
  write_event_log("pc_locked_phone_away");
}

TEST(RecentEvents, RingKeepsTheNewestHundred) {
  auto state = std::make_shared<ext_unlock::PhoneUnlockState>();
  std::int64_t wall = 1'700'000'000'000;
  std::vector<std::string> logged;
  ProxEventSink sink(
      state, [&](std::string_view kind) { logged.emplace_back(kind); }, [&] { return wall++; });
  for (int i = 0; i < 101; ++i) sink.push_prox_event("e" + std::to_string(i));
  ASSERT_EQ(state->recent_events.size(), 100u);
  EXPECT_EQ(state->recent_events.front().kind, "e1");
  EXPECT_EQ(state->recent_events.front().at_ms, 1'700'000'000'001);
  EXPECT_EQ(state->recent_events.back().kind, "e100");
  EXPECT_EQ(state->recent_events.back().at_ms, 1'700'000'000'100);
  // Forwarding writes the log only; recording touches the ring only.
  EXPECT_TRUE(logged.empty());
  sink.forward_prox_event("pc_locked_phone_away");
  EXPECT_EQ(logged, std::vector<std::string>{"pc_locked_phone_away"});
  EXPECT_EQ(state->recent_events.size(), 100u);
  // A clock before 1970 dates the event 0.
  push_recent_event(*state, "early", -5);
  EXPECT_EQ(state->recent_events.back().at_ms, 0);
}

// --- keep-awake ---

class RecordingHolder final : public AwakeHolder {
 public:
  void hold() override { record("hold"); }
  void release() override { record("release"); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(KeepAwake, RequestsHoldAndReleaseUntilStopped) {
  auto [sender, receiver] = thread::channel<bool>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  RecordingHolder holder;
  std::thread loop(
      [&, rx = std::move(receiver)]() mutable { keep_awake_loop(rx, *stopped, holder); });
  {
    KeepAwakeHook hook(sender, stopped);
    hook.set_keep_awake(true);
    hook.set_keep_awake(false);
    hook.set_keep_awake(true);
    ASSERT_TRUE(testing::wait_until([&] { return holder.seen().size() == 3; }));
    // Once Phone nearby has stopped, a request to hold is sent as a release, and a hold that was
    // already on its way is applied as one.
    stopped->store(true);
    hook.set_keep_awake(true);
    (void)sender.send(true);
    ASSERT_TRUE(testing::wait_until([&] { return holder.seen().size() == 5; }));
  }
  // Every sender gone: the loop releases once more and ends.
  { auto dropped = std::move(sender); }
  loop.join();
  EXPECT_EQ(holder.seen(),
            (std::vector<std::string>{"hold", "release", "hold", "release", "release", "release"}));
}

TEST(KeepAwake, HookWithoutThreadDropsRequests) {
  auto parts = [] {
    auto [sender, receiver] = thread::channel<bool>();
    return KeepAwakeHook(sender, std::make_shared<std::atomic<bool>>(false));
  }();
  parts.set_keep_awake(true);  // the receiver is gone: nothing happens, nothing blocks
}

// --- idle time and clocks ---

class FixedIdle final : public IdleSource {
 public:
  explicit FixedIdle(std::optional<std::uint64_t> v) : value(v) {}
  std::optional<std::uint64_t> idle_ms() override {
    ++asked;
    return value;
  }
  std::optional<std::uint64_t> value;
  int asked = 0;
};

TEST(ProxClock, FirstSourceThatCanTellAnswers) {
  struct Case {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> second;
    std::uint64_t idle;
  };
  const Case cases[] = {
      {5, 9, 5},
      {std::nullopt, 9, 9},
      {0, std::nullopt, 0},
      // Neither can tell: the user counts as long gone, so the PC is not kept awake.
      {std::nullopt, std::nullopt, kIdleUnknownMs},
      {std::uint64_t{1} << 40, std::nullopt, 0xFFFF'FFFF},
  };
  for (const auto& c : cases) {
    ProxClock clock(std::make_unique<FixedIdle>(c.first), std::make_unique<FixedIdle>(c.second));
    EXPECT_EQ(clock.idle_ms(), static_cast<std::int64_t>(c.idle));
  }
  ProxClock clock(nullptr, nullptr);
  EXPECT_EQ(clock.idle_ms(), 4'294'967'295);
  // Boot time counts suspended time and both clocks stay in range.
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  EXPECT_GE(clock.monotonic_ms(), static_cast<std::int64_t>(boot.tv_sec) * 1000);
  EXPECT_GT(clock.unix_ms(), 1'600'000'000'000);
}

TEST(ProxClock, LogindIdleHints) {
  // Never reported: cannot tell.
  EXPECT_EQ(logind_idle_ms(true, 0, 5'000'000), std::nullopt);
  EXPECT_EQ(logind_idle_ms(false, 0, 5'000'000), std::nullopt);
  // Active since the last change.
  EXPECT_EQ(logind_idle_ms(false, 1'000'000, 5'000'000), 0u);
  EXPECT_EQ(logind_idle_ms(true, 1'000'000, 5'000'999), 4'000u);
  // A timestamp from the future does not wrap.
  EXPECT_EQ(logind_idle_ms(true, 6'000'000, 5'000'000), 0u);
}

// --- against logind's stand-in on a private system bus ---

class LogindHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_ID", "c1", 1);
    ASSERT_TRUE(bus_.start());
  }

  bool set_locked_hint(bool locked) {
    return bus_.call(testing::kSession, "org.freedesktop.login1.Session", "SetLockedHint",
                     g_variant_new("(b)", locked));
  }

  // How often the session's Lock was called.
  std::size_t lock_calls() { return bus_.calls_of(testing::kSession, "Lock"); }

  testing::TempFolder folder_;
  testing::PrivateSystemBus bus_{folder_.path()};
};

TEST_F(LogindHooksTest, LockIsAskedOfOurSessionAndReportedHonestly) {
  std::vector<std::string> logged;
  const auto log = [&](std::string_view name) { logged.emplace_back(name); };

  // A desktop not yet seen to report locks: the accepted request is all there is to go by.
  LogindPcLock unknown(log, 300ms);
  EXPECT_TRUE(unknown.lock_now());
  EXPECT_EQ(lock_calls(), 1u);
  EXPECT_TRUE(logged.empty());

  // A desktop that reports locks but does not report this one: not done, and the log says so.
  LogindPcLock reporting(log, 300ms, /*reports_locks=*/true);
  EXPECT_FALSE(reporting.lock_now());
  EXPECT_EQ(lock_calls(), 2u);
  EXPECT_EQ(logged, std::vector<std::string>{std::string(kLockNotConfirmed)});

  // The screen locker confirms a moment later.
  logged.clear();
  std::thread locker([&] {
    std::this_thread::sleep_for(100ms);
    set_locked_hint(true);
  });
  EXPECT_TRUE(reporting.lock_now());
  locker.join();
  EXPECT_TRUE(logged.empty());

  // A lock seen once teaches a hook that knew nothing: the next unconfirmed lock is not done.
  ASSERT_TRUE(set_locked_hint(true));
  LogindPcLock learner(log, 300ms);
  EXPECT_TRUE(learner.lock_now());  // already locked
  ASSERT_TRUE(set_locked_hint(false));
  EXPECT_FALSE(learner.lock_now());
  EXPECT_EQ(logged, std::vector<std::string>{std::string(kLockNotConfirmed)});

  // Without logind nothing can be locked.
  bus_.stop_logind();
  EXPECT_FALSE(unknown.lock_now());
}

// The hook hands the lock to a thread of its own and returns; a lock that logind took is
// reported back there, one that could not happen never.
TEST_F(LogindHooksTest, TheHookLocksOnItsOwnThreadAndReportsOnlyADoneLock) {
  LogindPcLock lock(nullptr, 300ms);
  std::promise<std::thread::id> reported;
  lock.lock_pc([&] { reported.set_value(std::this_thread::get_id()); });
  auto on = reported.get_future();
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  EXPECT_EQ(lock_calls(), 1u);

  bus_.stop_logind();
  std::atomic<int> done{0};
  {
    LogindPcLock gone(nullptr, 300ms);
    gone.lock_pc([&] { ++done; });
    std::this_thread::sleep_for(200ms);
  }  // waits for the lock under way
  EXPECT_EQ(done.load(), 0);
}

TEST_F(LogindHooksTest, StartingLockStateComesFromLockedHint) {
  EXPECT_EQ(read_locked_hint(), false);
  ASSERT_TRUE(set_locked_hint(true));
  EXPECT_EQ(read_locked_hint(), true);
  bus_.stop_logind();
  EXPECT_EQ(read_locked_hint(), std::nullopt);
}

TEST_F(LogindHooksTest, IdleInhibitorIsHeldUntilReleased) {
  const auto held = [&] {
    return bus_.has_inhibitor("idle", "Pelmoran", "Phone nearby: the paired phone is near",
                              "block");
  };
  auto parts = start_keep_awake(std::make_unique<LogindAwakeHolder>());
  parts.hook->set_keep_awake(true);
  ASSERT_TRUE(testing::wait_until(held));
  // Sleep itself is never blocked.
  EXPECT_FALSE(
      bus_.has_inhibitor("sleep", "Pelmoran", "Phone nearby: the paired phone is near", "block"));
  parts.hook->set_keep_awake(false);
  EXPECT_TRUE(testing::wait_until([&] { return !held(); }));
  parts.hook->set_keep_awake(true);
  ASSERT_TRUE(testing::wait_until(held));

  // Phone nearby stops: the PC is released, and later requests release too.
  parts.stopped->store(true);
  (void)parts.requests.send(false);
  EXPECT_TRUE(testing::wait_until([&] { return !held(); }));
  parts.hook->set_keep_awake(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(held());
}

TEST_F(LogindHooksTest, ClosingTheChannelReleasesTheInhibitor) {
  auto parts = start_keep_awake(std::make_unique<LogindAwakeHolder>());
  parts.hook->set_keep_awake(true);
  const auto held = [&] {
    return bus_.has_inhibitor("idle", "Pelmoran", "Phone nearby: the paired phone is near",
                              "block");
  };
  ASSERT_TRUE(testing::wait_until(held));
  parts.hook.reset();
  { auto gone = std::move(parts.requests); }
  EXPECT_TRUE(testing::wait_until([&] { return !held(); }));
}

TEST_F(LogindHooksTest, ScreenSaverIsInhibitedWhereTheDesktopOffersIt) {
  std::filesystem::create_directories(folder_.path() / "session");
  testing::PrivateSessionBus session(folder_.path() / "session");
  ASSERT_TRUE(session.ready());
  pid_t saver =
      testing::spawn_process({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.ScreenSaver",
                              "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                             -1);
  const auto c = session.connect();
  ASSERT_TRUE(c);
  const auto mock = [&](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(c.get(), "org.freedesktop.ScreenSaver",
                                       "/org/freedesktop/ScreenSaver", "org.freedesktop.DBus.Mock",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                       nullptr, nullptr);
  };
  ASSERT_TRUE(testing::wait_until([&] {
    GVariant* r = mock("GetCalls", nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }));
  g_variant_unref(mock("AddMethod", g_variant_new("(sssss)", "org.freedesktop.ScreenSaver",
                                                  "Inhibit", "ss", "u", "ret = 7")));
  g_variant_unref(mock("AddMethod", g_variant_new("(sssss)", "org.freedesktop.ScreenSaver",
                                                  "UnInhibit", "u", "", "")));
  // The arguments of every call of `method`, printed.
  const auto calls = [&](const char* method) {
    std::vector<std::string> out;
    GVariant* r = mock("GetMethodCalls", g_variant_new("(s)", method));
    if (r == nullptr) return out;
    GVariant* list = g_variant_get_child_value(r, 0);
    for (std::size_t i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      gchar* text = g_variant_print(args, FALSE);
      out.emplace_back(text);
      g_free(text);
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
  };

  {
    LogindAwakeHolder holder;
    holder.hold();
    holder.hold();  // already held: asked once
    EXPECT_EQ(calls("Inhibit"), std::vector<std::string>{
                                    "[<'Pelmoran'>, <'Phone nearby: the paired phone is near'>]"});
    EXPECT_TRUE(
        bus_.has_inhibitor("idle", "Pelmoran", "Phone nearby: the paired phone is near", "block"));
    holder.release();
    EXPECT_EQ(calls("UnInhibit"), std::vector<std::string>{"[<uint32 7>]"});
  }
  testing::stop_process(saver);
}

TEST_F(LogindHooksTest, LogindIdleSinceHint) {
  auto source = logind_idle_source();
  // The stand-in starts with no idle change reported.
  EXPECT_EQ(source->idle_ms(), std::nullopt);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                      static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  GVariantBuilder changes;
  g_variant_builder_init(&changes, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changes, "{sv}", "IdleHint", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&changes, "{sv}", "IdleSinceHintMonotonic",
                        g_variant_new_uint64(now_us - 7'000'000));
  ASSERT_TRUE(bus_.call(testing::kSession, "org.freedesktop.DBus.Mock", "UpdateProperties",
                        g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &changes)));
  const auto idle = source->idle_ms();
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 7'000u);
  EXPECT_LT(*idle, 60'000u);
  // In an X11-less test the clock's first source cannot tell; logind answers.
  ::unsetenv("DISPLAY");
  ProxClock clock(x11_idle_source(), logind_idle_source());
  EXPECT_GE(clock.idle_ms(), 7'000);
  EXPECT_LT(clock.idle_ms(), 60'000);
}

}  // namespace
}  // namespace pelmoran::prox

/*
 * Tests LockFlow against a fake platform with a hand-driven clock. Each test calls lock_vault with
 * a delay and an optional notifier, moves time with advance, answers the page's lock script by its
 * index with answer, and reports navigation with on_app_navigation_started. The fake's log stamps
 * each action with the clock in milliseconds. Together the tests fix when the page is asked to
 * lock, when it is reloaded instead, when the notifier runs, and when a stalled reload brings the
 * window forward.
 */
#include "shell/lock_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_flow_platform.hpp"
#include "url/url.hpp"

namespace pelmoran::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeFlowPlatform;
using Log = std::vector<std::string>;

// The log entry that a reload makes: a navigation to the app page under the vault address that
// Desktop gives the fake.
constexpr std::string_view kReload = "navigate https://vault.example:8443/app/";

// Formats an entry the way the fake logs it, for example at("notify", 100) gives "notify @100".
std::string at(std::string_view what, int ms) {
  return std::string(what) + " @" + std::to_string(ms);
}

// fake is declared before flow, so it is built first and flow's reference binds to a finished
// object; the structured bindings in the tests rely on this member order.
struct Desktop {
  Desktop() { fake.address = *url::parse("https://vault.example:8443/"); }
  // The lambda holds this, so the Desktop must stay where it is while the flow can still call the
  // notifier.
  LockNotifier notifier() {
    return [this] { fake.note("notify"); };
  }

  FakeFlowPlatform fake;
  LockFlow flow{fake};
};

// Only the bare boolean true, with surrounding whitespace allowed, means the page locked itself;
// every other answer, including a script error, reloads at once.
TEST(LockFlowTest, PageAnswerDecidesAtOnce) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds delay;
    std::optional<std::string> answer;
    bool reloads;
  };
  const Case cases[] = {
      {"cancelled", 2s, "true", false},
      {"cancelled, padded", 2s, " true\n", false},
      {"cancelled, suspend's delay", 600ms, "\ttrue\r\n", false},
      {"no listener", 2s, "false", true},
      {"empty result", 2s, "", true},
      {"a string, not the boolean", 2s, "\"true\"", true},
      {"null", 2s, "null", true},
      {"script error", 2s, std::nullopt, true},
      {"no listener, suspend's delay", 600ms, "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    auto& [fake, flow] = d;
    // The script is sent during the call, so "script lock" is stamped 0.
    flow.lock_vault(c.delay, [&] { fake.note("notify"); });
    fake.advance(100ms);
    // The first script is answered at 100 ms, well inside either delay.
    fake.answer(0, c.answer);
    // Reporting the navigation settles the re-show check, so no timer is left and the window stays
    // hidden.
    if (c.reloads) flow.on_app_navigation_started();
    fake.advance(5s);  // past the delay and the re-show check: nothing more may happen

    const Log expected = c.reloads ? Log{at("script lock", 0), at(kReload, 100), at("notify", 100)}
                                   : Log{at("script lock", 0), at("notify", 100)};
    EXPECT_EQ(fake.log, expected);
    EXPECT_FALSE(fake.window_visible);
    EXPECT_EQ(fake.pending_timers(), 0u);
  }
}

// A page that never answers in time is reloaded exactly when the delay ends, and an answer that
// comes later changes nothing.
TEST(LockFlowTest, HungPageIsReloadedWhenTheDelayEndsAndItsLateAnswerIgnored) {
  struct Case {
    std::chrono::nanoseconds delay;
    int delay_ms;
    const char* late_answer;
  };
  // delay_ms repeats delay as an int so that the expected stamps can be built.
  for (const Case c : {Case{2s, 2000, "true"}, Case{2s, 2000, "false"}, Case{600ms, 600, "true"},
                       Case{600ms, 600, "false"}}) {
    SCOPED_TRACE(std::to_string(c.delay_ms) + " ms, late " + c.late_answer);
    Desktop d;
    auto& [fake, flow] = d;
    flow.lock_vault(c.delay, [&] { fake.note("notify"); });

    // One nanosecond short of the delay, only the script has been logged; the next nanosecond
    // triggers the reload.
    fake.advance(c.delay - 1ns);
    EXPECT_EQ(fake.log, Log{at("script lock", 0)});
    fake.advance(1ns);
    flow.on_app_navigation_started();
    EXPECT_EQ(fake.log,
              (Log{at("script lock", 0), at(kReload, c.delay_ms), at("notify", c.delay_ms)}));

    fake.advance(100ms);
    fake.answer(0, c.late_answer);
    fake.advance(5s);
    // Three entries, as before: the late answer brought no second reload and no second notify.
    EXPECT_EQ(fake.log.size(), 3u);
  }
}

// The delay counts from the request, not from when the page gets round to the script.
TEST(LockFlowTest, ScriptThatCannotRunIsReportedAndReloadedWhenTheDelayEnds) {
  // With no web view the error goes to stderr at once, yet the request still waits out its full
  // delay before reloading.
  Desktop d;
  auto& [fake, flow] = d;
  fake.delivery = FakeFlowPlatform::ScriptDelivery::kNoView;
  ::testing::internal::CaptureStderr();
  flow.lock_vault(2s, d.notifier());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pelmoran: page script: no web view\n");

  // At 1999 ms nothing more has happened; the last millisecond brings the reload and then the
  // notify, both at 2000.
  fake.advance(1999ms);
  EXPECT_EQ(fake.log, Log{at("script lock", 0)});
  fake.advance(1ms);
  EXPECT_EQ(fake.log, (Log{at("script lock", 0), at(kReload, 2000), at("notify", 2000)}));
}

// A script that cannot be handed over skips both the script entry and the fallback timer.
TEST(LockFlowTest, UndeliverableScriptReloadsAtOnceWithoutAFallback) {
  Desktop d;
  auto& [fake, flow] = d;
  fake.delivery = FakeFlowPlatform::ScriptDelivery::kUndeliverable;
  flow.lock_vault(2s, d.notifier());
  // Done on the calling thread, before lock_vault returns, with no turn of the loop.
  EXPECT_EQ(fake.log, (Log{at(kReload, 0), at("notify", 0)}));
  EXPECT_EQ(fake.pending_timers(), 1u);  // the re-show check only

  // The navigation settles the re-show check, so five more seconds add nothing.
  flow.on_app_navigation_started();
  fake.advance(5s);
  EXPECT_EQ(fake.log.size(), 2u);
}

// Without a vault window there is no page to ask or reload: only the notifier runs, at once.
TEST(LockFlowTest, NoVaultWindowDecidesAtOnce) {
  Desktop d;
  auto& [fake, flow] = d;
  fake.window_exists = false;
  flow.lock_vault(600ms, d.notifier());
  EXPECT_EQ(fake.log, Log{at("notify", 0)});
  EXPECT_EQ(fake.pending_timers(), 0u);
  EXPECT_TRUE(fake.scripts.empty());
}

// A download the page started does not outlive its lock, whatever the page answers or whether
// there is a page at all; the page is asked to lock (or reloaded) before the downloads end.
TEST(LockFlowTest, EveryLockCancelsTheDownloadsAtOnceAfterThePageIsAsked) {
  struct Case {
    const char* name;
    bool window;
    FakeFlowPlatform::ScriptDelivery delivery;
    // log_when_cancelled is the log as it stood when the downloads were cancelled; nullptr skips
    // the check because there is no page.
    const char* before_cancel;  // the start of the last thing done to the page before it
    // For example, an undeliverable script reloads and finishes inside lock_vault, so the first
    // and second notes are both counted at once.
    int noted_at_once;          // two where the lock also finishes at once
  };
  const Case cases[] = {
      {"script handed over", true, FakeFlowPlatform::ScriptDelivery::kRun, "script lock", 1},
      {"script undeliverable", true, FakeFlowPlatform::ScriptDelivery::kUndeliverable, "navigate",
       2},
      {"no view", true, FakeFlowPlatform::ScriptDelivery::kNoView, "script lock", 1},
      {"no window", false, FakeFlowPlatform::ScriptDelivery::kRun, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    d.fake.window_exists = c.window;
    d.fake.delivery = c.delivery;
    ::testing::internal::CaptureStderr();
    // No notifier is passed, so only the counters show what happened.
    d.flow.lock_vault(2s);
    EXPECT_EQ(d.fake.downloads_cancelled, 1) << "before the page answers or the delay ends";
    if (c.before_cancel != nullptr) {
      ASSERT_FALSE(d.fake.log_when_cancelled.empty()) << "the page was not asked first";
      EXPECT_TRUE(d.fake.log_when_cancelled.back().starts_with(c.before_cancel))
          << d.fake.log_when_cancelled.back();
    }
    EXPECT_EQ(d.fake.locks_noted, c.noted_at_once) << "quick unlock hears of every lock at once";
    // The first lock is finished by answering its script if one went out; otherwise the fallback
    // at 2 s finishes it.
    if (!d.fake.scripts.empty()) d.fake.answer(0, "true");
    d.fake.advance(5s);
    EXPECT_EQ(d.fake.locks_noted, 2);
    // A second lock shows the counters rise once per lock and are not one-off flags.
    d.flow.lock_vault(600ms, d.notifier());
    EXPECT_EQ(d.fake.downloads_cancelled, 2);
    EXPECT_EQ(d.fake.locks_noted, 2 + c.noted_at_once);
    (void)::testing::internal::GetCapturedStderr();
  }
}

// A take the page sent before the script ran can begin after the first note: quick unlock hears
// of the lock again when it finishes, however it finishes, and before whoever waits for it.
TEST(LockFlowTest, TheLockIsNotedAgainWhenItFinishes) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the delay ends first
  };
  const Case cases[] = {
      {"the page locked itself", "true"},
      {"the page had no listener", "false"},
      {"the page hung", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    auto& [fake, flow] = d;
    int noted_when_notified = -1;
    // The notifier records locks_noted at the moment it runs, so a value of 2 shows the second
    // note came before it.
    flow.lock_vault(2s, [&] { noted_when_notified = fake.locks_noted; });
    fake.advance(100ms);
    EXPECT_EQ(fake.locks_noted, 1) << "noted again before the lock finished";
    // With no answer, the 2 s fallback finishes the lock inside the next advance.
    if (c.answer) fake.answer(0, *c.answer);
    fake.advance(5s);
    EXPECT_EQ(fake.locks_noted, 2);
    EXPECT_EQ(noted_when_notified, 2);
  }
}

TEST(LockFlowTest, ReloadThatCannotHappenStillSignalsTheNotifier) {
  struct Case {
    const char* name;
    // A captureless lambda, which converts to this function pointer; it runs after the script is
    // sent and before the page answers.
    void (*set_up)(FakeFlowPlatform&);
    Log expected;
  };
  const Case cases[] = {
      {"loop ended",
       [](FakeFlowPlatform& f) { f.loop_running = false; },
       {at("script lock", 0), at("notify", 0)}},
      {"no vault address",
       [](FakeFlowPlatform& f) { f.address.reset(); },
       {at("script lock", 0), at("notify", 0)}},
      {"window gone",
       [](FakeFlowPlatform& f) { f.window_exists = false; },
       {at("script lock", 0), at("notify", 0)}},
      // No re-show check for a navigation that never went out.
      {"navigate undeliverable",
       [](FakeFlowPlatform& f) { f.navigate_delivers = false; },
       {at("script lock", 0), at(kReload, 0), at("notify", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    auto& [fake, flow] = d;
    flow.lock_vault(2s, [&] { fake.note("notify"); });
    c.set_up(fake);
    // The answer false asks for a reload at 0, which meets the condition that set_up changed.
    fake.answer(0, "false");
    fake.advance(5s);
    EXPECT_EQ(fake.log, c.expected);
  }
}

TEST(LockFlowTest, ReloadQueuedWhenTheLoopEndsDropsTheNotifierUnsignalled) {
  Desktop d;
  auto& [fake, flow] = d;
  // owned moves into the notifier, so watch expires only once every copy of the notifier has been
  // destroyed.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  flow.lock_vault(2s, [&fake, owned = std::move(owned)] { fake.note("notify"); });
  fake.answer_only(0, std::nullopt);  // the reload is posted...
  fake.end_loop();                    // ...and never runs
  fake.advance(3s);                   // the fallback timer lets go of the request too

  // Expired, and no notify in the log: the notifier was released without being called.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(fake.log, Log{at("script lock", 0)});
}

// The re-show check fires 750 ms after the reload unless the navigation has started by then; 749
// ms is in time and 751 ms is not.
TEST(LockFlowTest, StalledReloadBringsTheWindowForward) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> navigation_starts;
    bool brought_forward;
  };
  const Case cases[] = {
      {"navigation starts at once", 0ms, false},
      {"navigation starts just in time", 749ms, false},
      {"navigation starts too late", 751ms, true},
      {"navigation never starts", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    auto& [fake, flow] = d;
    flow.lock_vault(2s);
    fake.answer(0, "false");
    if (c.navigation_starts) {
      fake.advance(*c.navigation_starts);
      flow.on_app_navigation_started();
    }
    fake.advance(5s);

    const Log expected = c.brought_forward
                             ? Log{at("script lock", 0), at(kReload, 0), at("restart", 750)}
                             : Log{at("script lock", 0), at(kReload, 0)};
    EXPECT_EQ(fake.log, expected);
    EXPECT_EQ(fake.window_visible, c.brought_forward);
  }
}

// The first reload's check, due at 750, must not fire; only the second's can, due at 300 + 750 =
// 1050, and its navigation starting at 400 cancels it.
TEST(LockFlowTest, OnlyTheLatestOfTwoReloadsCanBringTheWindowForward) {
  for (const bool second_navigation_starts : {false, true}) {
    SCOPED_TRACE(second_navigation_starts ? "second navigation starts" : "neither starts");
    Desktop d;
    auto& [fake, flow] = d;
    flow.lock_vault(2s);
    fake.answer(0, "false");
    fake.advance(300ms);
    flow.lock_vault(2s);
    fake.answer(1, "false");
    if (second_navigation_starts) {
      fake.advance(100ms);
      flow.on_app_navigation_started();
    }
    fake.advance(5s);

    Log expected{at("script lock", 0), at(kReload, 0), at("script lock", 300), at(kReload, 300)};
    if (!second_navigation_starts) expected.push_back(at("restart", 1050));
    EXPECT_EQ(fake.log, expected);
  }
}

// Requests are independent: the first one's fallback does not touch the second.
TEST(LockFlowTest, OverlappingRequestsDecideSeparately) {
  // The second request is decided at 1000 by its own answer, while the first goes on to its
  // fallback reload at 2000.
  Desktop d;
  auto& [fake, flow] = d;
  int first = 0;
  int second = 0;
  flow.lock_vault(2s, [&] { ++first; });
  fake.advance(1s);
  flow.lock_vault(600ms, [&] { ++second; });
  fake.answer(1, "true");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  fake.advance(1s);
  flow.on_app_navigation_started();
  EXPECT_EQ(first, 1);
  // Only the first request reloads; the second, which its page confirmed, adds nothing.
  EXPECT_EQ(fake.log, (Log{at("script lock", 0), at("script lock", 1000), at(kReload, 2000)}));
}

}  // namespace
}  // namespace pelmoran::shell

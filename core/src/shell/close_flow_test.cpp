/*
 * Drives CloseFlow against FakeFlowPlatform, whose log records each platform action with the fake
 * clock's milliseconds, and checks that log, the stored settings and the save count. Desktop wires
 * one fake to a LockFlow and a CloseFlow, and its close() runs a whole close with the page
 * replying as chosen. Other tests step the fake by hand to reopen or destroy the window, answer
 * late or end the loop before the decision.
 */
#include "shell/close_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_flow_platform.hpp"
#include "shell/lock_flow.hpp"
#include "url/url.hpp"

namespace pelmoran::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeFlowPlatform;
using Log = std::vector<std::string>;
using Delivery = FakeFlowPlatform::ScriptDelivery;

std::string at(std::string_view what, int ms) {
  return std::string(what) + " @" + std::to_string(ms);
}

// How the page meets the close script.
enum class Reply { kText, kError, kSilent, kUndeliverable, kNoView };

struct Desktop {
  Desktop() {
    fake.address = *url::parse("https://vault.example/");
    fake.window_visible = true;
  }
  // The user closes the window and the page replies; the loop runs until the decision is made.
  void close(Reply reply, const std::string& text = {}) {
    // Only the close script sees the chosen delivery; it is set back to kRun right after the call
    // so a lock script started by the decision runs normally.
    fake.delivery = reply == Reply::kUndeliverable ? Delivery::kUndeliverable
                    : reply == Reply::kNoView      ? Delivery::kNoView
                                                   : Delivery::kRun;
    // The close script's index, so a second close answers its own script and not the first one's
    // or a lock script.
    const auto first_script = fake.scripts.size();
    close_flow.on_vault_close_requested();
    fake.delivery = Delivery::kRun;
    if (reply == Reply::kText) fake.answer(first_script, text);
    if (reply == Reply::kError) fake.answer(first_script, std::nullopt);
    // One second is kAnswerWait: a silent or view-less page is decided by the fallback at 1000 ms,
    // while an answered one was decided at 0 and the fallback finds it taken.
    fake.advance(1s);
  }

  FakeFlowPlatform fake;
  LockFlow lock_flow{fake};
  CloseFlow close_flow{fake, lock_flow};
};

// A clear answer wins over the stored choice and is stored where it differs, "open" storing false
// like "stay", and a padded answer counts after trimming. Anything else, such as "Quit", a bare
// quit, empty text, an error, silence or an undeliverable script, follows the stored choice, or
// stays when none is stored, and stores nothing.
TEST(CloseFlowTest, DecisionFollowsTheAnswerOrTheStoredChoice) {
  enum class Outcome { kExit, kLockAndHint, kHintOnly };
  struct Case {
    Reply reply;
    const char* text;
    std::optional<bool> stored_before;
    std::optional<bool> stored_after;
    Outcome outcome;
  };
  constexpr auto kNone = std::nullopt;
  const Case cases[] = {
      {Reply::kText, R"("quit")", true, true, Outcome::kExit},
      {Reply::kText, R"("quit")", false, true, Outcome::kExit},
      {Reply::kText, R"("quit")", kNone, true, Outcome::kExit},
      {Reply::kText, " \"quit\"\n", kNone, true, Outcome::kExit},
      {Reply::kText, R"("stay")", false, false, Outcome::kLockAndHint},
      {Reply::kText, R"("stay")", true, false, Outcome::kLockAndHint},
      {Reply::kText, R"("stay")", kNone, false, Outcome::kLockAndHint},
      {Reply::kText, R"("open")", false, false, Outcome::kHintOnly},
      {Reply::kText, R"("open")", true, false, Outcome::kHintOnly},
      {Reply::kText, R"("open")", kNone, false, Outcome::kHintOnly},
      {Reply::kText, R"("unknown")", true, true, Outcome::kExit},
      {Reply::kText, R"("unknown")", false, false, Outcome::kLockAndHint},
      {Reply::kText, R"("unknown")", kNone, kNone, Outcome::kLockAndHint},
      {Reply::kText, "quit", kNone, kNone, Outcome::kLockAndHint},  // not the JSON of a string
      {Reply::kText, R"("Quit")", true, true, Outcome::kExit},
      {Reply::kText, "", kNone, kNone, Outcome::kLockAndHint},
      {Reply::kError, "", true, true, Outcome::kExit},
      {Reply::kError, "", kNone, kNone, Outcome::kLockAndHint},
      {Reply::kSilent, "", true, true, Outcome::kExit},
      {Reply::kSilent, "", false, false, Outcome::kLockAndHint},
      {Reply::kUndeliverable, "", true, true, Outcome::kExit},
      {Reply::kUndeliverable, "", kNone, kNone, Outcome::kLockAndHint},
      {Reply::kNoView, "", kNone, kNone, Outcome::kLockAndHint},
  };
  for (const auto& c : cases) {
    // An undeliverable script leaves no "script close" entry and is decided at once by the failed
    // hand-over.
    const bool script_runs = c.reply != Reply::kUndeliverable;
    const bool waits = c.reply == Reply::kSilent || c.reply == Reply::kNoView;
    SCOPED_TRACE(::testing::Message()
                 << "reply " << static_cast<int>(c.reply) << " '" << c.text << "', stored "
                 << (c.stored_before ? *c.stored_before ? "true" : "false" : "absent"));
    Desktop d;
    d.fake.stored.close_quits_app = c.stored_before;
    ::testing::internal::CaptureStderr();
    d.close(c.reply, c.text);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();

    // A view-less page is logged and reported but never answered, so like silence it waits for the
    // 1000 ms fallback.
    const int decided = waits ? 1000 : 0;
    Log expected{at("hide", 0)};
    if (script_runs) expected.push_back(at("script close", 0));
    if (c.outcome == Outcome::kExit) expected.push_back(at("exit", decided));
    if (c.outcome == Outcome::kLockAndHint) expected.push_back(at("script lock", decided));
    if (c.outcome != Outcome::kExit) expected.push_back(at("hint", decided));
    EXPECT_EQ(d.fake.log, expected);

    EXPECT_EQ(d.fake.stored.close_quits_app, c.stored_after);
    EXPECT_EQ(d.fake.downloads_cancelled, c.outcome == Outcome::kLockAndHint ? 1 : 0);
    // One save when the answer changes the stored choice and one for the hint flag on each close
    // to the tray: "stay" with true stored gives two, "quit" with true stored none.
    const int answer_saves = c.stored_after != c.stored_before ? 1 : 0;
    const int hint_saves = c.outcome == Outcome::kExit ? 0 : 1;
    EXPECT_EQ(d.fake.saves, answer_saves + hint_saves);
    EXPECT_EQ(d.fake.stored.close_hint_shown, c.outcome != Outcome::kExit);
    EXPECT_EQ(stderr_text, c.reply == Reply::kNoView ? "Pelmoran: page script: no web view\n" : "");
  }
}

TEST(CloseFlowTest, HintNamesTheLinuxPanel) {
  Desktop d;
  d.close(Reply::kText, R"("open")");
  EXPECT_EQ(d.fake.hint_title, "Pelmoran is still running");
  EXPECT_NE(d.fake.hint_message.find("click the P icon in the panel."), std::string::npos);
  EXPECT_EQ(d.fake.hint_message.find("clock"), std::string::npos);
}

// With saves failing the flag is never stored, so the second close finds it unset again and shows
// the hint once more.
TEST(CloseFlowTest, HintIsShownOncePerSettingsFile) {
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "saves fail" : "saves succeed");
    Desktop d;
    d.fake.save_fails = save_fails;
    d.close(Reply::kText, R"("stay")");
    d.fake.window_visible = true;  // reopened from the tray
    d.close(Reply::kText, R"("open")");

    int hints = 0;
    for (const auto& line : d.fake.log) hints += line.starts_with("hint") ? 1 : 0;
    // A flag that could not be saved leaves the hint for the next close.
    EXPECT_EQ(hints, save_fails ? 2 : 1);
    EXPECT_EQ(d.fake.stored.close_hint_shown, !save_fails);
  }
}

// The window is shown again at 500 ms; neither the answer nor the fallback then acts, so a stored
// quit neither exits nor is overwritten and nothing is saved.
TEST(CloseFlowTest, WindowShownAgainBeforeTheDecisionCancelsIt) {
  for (const Reply reply : {Reply::kText, Reply::kSilent}) {
    SCOPED_TRACE(static_cast<int>(reply));
    Desktop d;
    d.fake.stored.close_quits_app = true;
    d.close_flow.on_vault_close_requested();
    d.fake.advance(500ms);
    d.fake.window_visible = true;
    if (reply == Reply::kText) d.fake.answer(0, R"("stay")");
    d.fake.advance(2s);

    EXPECT_EQ(d.fake.log, (Log{at("hide", 0), at("script close", 0)}));
    EXPECT_EQ(d.fake.saves, 0);
    EXPECT_EQ(d.fake.stored.close_quits_app, true);
  }
}

// The fallback decides at 1000 ms with nothing stored; the "quit" that follows finds the shared
// flag already set and posts nothing.
TEST(CloseFlowTest, AnswerAfterTheFallbackIsIgnored) {
  Desktop d;
  d.close(Reply::kSilent);
  d.fake.answer(0, R"("quit")");
  d.fake.advance(1s);
  EXPECT_EQ(d.fake.log,
            (Log{at("hide", 0), at("script close", 0), at("script lock", 1000), at("hint", 1000)}));
  EXPECT_EQ(d.fake.stored.close_quits_app, std::nullopt);
}

// Decided at 0 with the lock script unanswered, the log keeps its four entries through 1999 ms and
// the navigation comes at 2000 ms, kLockDelay after the decision.
TEST(CloseFlowTest, LockOfAClosedPageWaitsTwoSeconds) {
  Desktop d;
  d.close(Reply::kText, R"("stay")");  // decided at 0; the lock script is left unanswered
  d.fake.advance(999ms);
  EXPECT_EQ(d.fake.log.size(), 4u);
  d.fake.advance(1ms);
  EXPECT_EQ(d.fake.log.back(), at("navigate https://vault.example/app/", 2000));
}

// Without a window the close returns at once: nothing is hidden, no script runs and no timer is
// left pending.
TEST(CloseFlowTest, NoVaultWindowLeavesEverythingAlone) {
  Desktop d;
  d.fake.window_exists = false;
  d.close_flow.on_vault_close_requested();
  d.fake.advance(2s);
  EXPECT_TRUE(d.fake.log.empty());
  EXPECT_EQ(d.fake.pending_timers(), 0u);
}

// Destroyed by a change of the vault address, say: the decision goes on without the window.
TEST(CloseFlowTest, DecisionAfterTheWindowIsDestroyedStillStoresAndHints) {
  // The "stay" answer is still stored and the hint shown at 0, though no lock script appears in
  // the log.
  Desktop d;
  d.close_flow.on_vault_close_requested();
  d.fake.window_exists = false;
  d.fake.answer(0, R"("stay")");
  EXPECT_EQ(d.fake.log, (Log{at("hide", 0), at("script close", 0), at("hint", 0)}));
  EXPECT_EQ(d.fake.stored.close_quits_app, false);
}

// After end_loop the posted decision never runs: no exit, no save, and the window stays hidden.
TEST(CloseFlowTest, DecisionThatCannotBePostedLeavesTheWindowHidden) {
  Desktop d;
  d.close_flow.on_vault_close_requested();
  d.fake.end_loop();
  d.fake.answer(0, R"("quit")");
  d.fake.advance(2s);
  EXPECT_EQ(d.fake.log, (Log{at("hide", 0), at("script close", 0)}));
  EXPECT_FALSE(d.fake.window_visible);
  EXPECT_EQ(d.fake.saves, 0);
}

}  // namespace
}  // namespace pelmoran::shell

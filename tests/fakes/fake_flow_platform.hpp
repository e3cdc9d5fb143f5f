#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.hpp"
#include "shell/close_flow.hpp"
#include "shell/flow_platform.hpp"
#include "shell/lock_flow.hpp"
#include "url/url.hpp"

namespace pelmoran::testing {

// The desktop as the lock and close flows see it, on virtual time. Posted tasks queue in order
// and run as the test lets the main loop turn; timers run at their due time in a "timer thread"
// context, in which any main-thread call fails the test. Everything the flows do to the window
// lands in `log` as "what @ms".
class FakeFlowPlatform final : public shell::FlowPlatform {
 public:
  enum class ScriptDelivery { kRun, kUndeliverable, kNoView };

  bool window_exists = true;
  bool window_visible = false;
  ScriptDelivery delivery = ScriptDelivery::kRun;
  bool loop_running = true;
  bool navigate_delivers = true;
  std::optional<url::Url> address;
  settings::Settings stored;
  bool save_fails = false;

  std::vector<std::string> log;
  int saves = 0;
  int downloads_cancelled = 0;
  std::vector<std::string> log_when_cancelled;  // `log` as the last cancel found it
  int locks_noted = 0;
  std::function<void()> on_lock_noted;  // what else hears of each noted lock
  std::string hint_title;
  std::string hint_message;

  struct Script {
    std::string text;
    std::function<void(std::optional<std::string>)> done;
  };
  std::vector<Script> scripts;  // handed to the page and not answered yet, or answered

  // --- the test's controls

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_).count();
  }
  void note(const std::string& what) { log.push_back(what + " @" + std::to_string(now_ms())); }

  // Lets the main loop run what is queued, including what those tasks queue.
  void run_posted() {
    while (!posted_.empty()) {
      auto task = std::move(posted_.front());
      posted_.pop_front();
      task();
    }
  }

  void advance(std::chrono::nanoseconds by) {
    const auto until = now_ + by;
    run_posted();
    for (;;) {
      std::size_t next = timers_.size();
      for (std::size_t i = 0; i < timers_.size(); ++i) {
        if (timers_[i].due <= until &&
            (next == timers_.size() || timers_[i].due < timers_[next].due))
          next = i;
      }
      if (next == timers_.size()) break;
      auto timer = std::move(timers_[next]);
      timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(next));
      now_ = timer.due;
      on_timer_thread_ = true;
      timer.task();
      on_timer_thread_ = false;
      run_posted();
    }
    now_ = until;
  }

  // The page answers script `index` (in the order handed over); the loop then goes on.
  void answer(std::size_t index, std::optional<std::string> result) {
    answer_only(index, std::move(result));
    run_posted();
  }
  // The same, leaving what the answer posted in the queue.
  void answer_only(std::size_t index, std::optional<std::string> result) {
    ASSERT_LT(index, scripts.size());
    auto done = std::exchange(scripts[index].done, {});
    ASSERT_TRUE(done) << "script " << index << " answered twice";
    done(std::move(result));
  }

  // The event loop ends: queued tasks are destroyed unrun and later posts fail.
  void end_loop() {
    loop_running = false;
    posted_.clear();
  }

  std::size_t pending_timers() const { return timers_.size(); }

  // --- FlowPlatform

  bool vault_window_exists() override {
    main_only("vault_window_exists");
    return window_exists;
  }
  bool vault_window_visible() override {
    main_only("vault_window_visible");
    return window_exists && window_visible;
  }
  bool run_vault_script(std::string script, shell::ScriptWorld world,
                        std::function<void(std::optional<std::string>)> done) override {
    main_only("run_vault_script");
    if (delivery == ScriptDelivery::kUndeliverable) return false;
    // The lock script belongs in the bridge's world, the close script in the page's: anything
    // else is logged as such, so that a flow's log shows the slip.
    const bool bridge = world == shell::ScriptWorld::kBridge;
    note(script == shell::LockFlow::kLockScript && bridge      ? "script lock"
         : script == shell::CloseFlow::kCloseScript && !bridge ? "script close"
                                                               : "script other");
    if (delivery == ScriptDelivery::kNoView) {
      shell::report_page_script("no web view");
      return true;
    }
    scripts.push_back({std::move(script), std::move(done)});
    return true;
  }
  bool post(std::function<void()> task) override {
    if (!loop_running) return false;
    posted_.push_back(std::move(task));
    return true;
  }
  void start_timer(std::chrono::nanoseconds delay, std::function<void()> task) override {
    timers_.push_back({now_ + delay, std::move(task)});
  }
  std::optional<url::Url> vault_address() override { return address; }
  bool navigate_vault(const std::string& url) override {
    main_only("navigate_vault");
    note("navigate " + url);
    return navigate_delivers;
  }
  void restart_stalled_vault_page() override {
    main_only("restart_stalled_vault_page");
    window_visible = true;
    note("restart");
  }
  void hide_vault() override {
    main_only("hide_vault");
    window_visible = false;
    note("hide");
  }
  void cancel_downloads() override {
    main_only("cancel_downloads");
    ++downloads_cancelled;
    log_when_cancelled = log;
  }
  void note_vault_lock() override {
    main_only("note_vault_lock");
    ++locks_noted;
    if (on_lock_noted) on_lock_noted();
  }
  void request_exit() override {
    main_only("request_exit");
    note("exit");
  }
  void show_close_hint(std::string title, std::string message) override {
    main_only("show_close_hint");
    hint_title = std::move(title);
    hint_message = std::move(message);
    note("hint");
  }
  settings::Settings load_settings() override { return stored; }
  void update_settings(std::function<void(settings::Settings&)> change) override {
    settings::Settings changed = stored;
    change(changed);
    if (save_fails) return;
    stored = changed;
    ++saves;
  }

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    std::function<void()> task;
  };

  void main_only(const char* what) const {
    if (on_timer_thread_) ADD_FAILURE() << what << " called on a timer thread";
  }

  std::chrono::nanoseconds now_{0};
  std::deque<std::function<void()>> posted_;
  std::vector<Timer> timers_;
  bool on_timer_thread_ = false;
};

}  // namespace pelmoran::testing

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "shell/flow_platform.hpp"

namespace pelmoran::shell {

// Signalled once when a lock request is decided: the page confirmed the lock, or its reload was
// asked for (asked, not finished), or could not be. A request dropped before that (a posted
// reload that never ran because the loop ended) destroys it unsignalled; a caller that waits can
// tell by what the notifier owns being released.
using LockNotifier = std::function<void()>;

// Asks the vault page to lock itself and reloads the vault app when it does not confirm.
// The platform must outlive every timer and posted task that a request starts (the program
// keeps both for the life of the process). One instance per process: it holds the reload token.
class LockFlow {
 public:
  explicit LockFlow(FlowPlatform& platform);

  // Main thread. Never blocks: hands the script over and starts the fallback timer; `delay` is
  // how long the page has to confirm, counted from here.
  void lock_vault(std::chrono::nanoseconds delay, LockNotifier done = {});

  // The navigation guard calls this when a navigation to exactly the app URL starts. Any thread.
  void on_app_navigation_started();

  static constexpr std::string_view kLockScript =
      R"js((function(){try{var e=new Event("pelmoran-desktop-lock",{cancelable:true});return !window.dispatchEvent(e);}catch(_){return false;}})())js";

  static constexpr std::chrono::nanoseconds kReloadShowDelay = std::chrono::milliseconds(750);
  // How long the page has to confirm the tray's "Lock now" before it is reloaded.
  static constexpr std::chrono::nanoseconds kLockNowDelay = std::chrono::seconds(2);

 private:
  struct Tokens {
    std::atomic<std::uint64_t> reload_token_counter{1};
    std::atomic<std::uint64_t> pending_reload_token{0};
  };
  struct Request;

  void ask_page_to_lock(std::chrono::nanoseconds delay, LockNotifier done);
  static void post_vault_reload(FlowPlatform& platform, const std::shared_ptr<Tokens>& tokens,
                                const std::shared_ptr<Request>& request);
  static void reload_vault_page(FlowPlatform& platform, const std::shared_ptr<Tokens>& tokens);
  static void finish_lock(FlowPlatform& platform, Request& request);

  FlowPlatform& platform_;
  // Shared with the timers, which may outlive a call.
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
};

static_assert(LockFlow::kLockScript.size() == 135);

}  // namespace pelmoran::shell

#include "shell/lock_flow.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "address/address.hpp"

namespace pelmoran::shell {

// One per call of lock_vault, shared by the script's completion, the fallback timer and the
// posted reload; whoever swaps `acted` first decides the outcome.
struct LockFlow::Request {
  std::atomic<bool> acted{false};
  std::mutex mutex;
  LockNotifier done;
};

LockFlow::LockFlow(FlowPlatform& platform) : platform_(platform) {}

void LockFlow::lock_vault(std::chrono::nanoseconds delay, LockNotifier done) {
  // First, so that no secret a take begun before the lock is still fetching reaches the page.
  platform_.note_vault_lock();
  ask_page_to_lock(delay, std::move(done));
  // Only then what the page had started to export, so that it is not left to whoever comes to
  // the machine next. The page's lock goes first because it is what guards the vault: ending a
  // download calls into the engine and its dialogs, and whatever that meets (a network process
  // that has gone, a dialog's own loop) must not hold back or lose the page's lock.
  platform_.cancel_downloads();
}

void LockFlow::ask_page_to_lock(std::chrono::nanoseconds delay, LockNotifier done) {
  auto request = std::make_shared<Request>();
  request->done = std::move(done);
  if (!platform_.vault_window_exists()) {
    finish_lock(platform_, *request);
    return;
  }

  FlowPlatform& platform = platform_;
  // In the bridge's world: a page that replaced window.dispatchEvent or Event there would keep
  // its lock event from being dispatched, and so from being counted by the bridge, which decides
  // which of the page's takes the lock ends. The page's listeners still get the event, and their
  // preventDefault() is what the script returns.
  const bool delivered = platform_.run_vault_script(
      std::string(kLockScript), ScriptWorld::kBridge,
      [&platform, tokens = tokens_, request](std::optional<std::string> result) {
        if (request->acted.exchange(true)) return;  // the fallback acted first
        if (result && trim_script_result(*result) == "true") {
          finish_lock(platform, *request);  // the page locked itself
        } else {
          post_vault_reload(platform, tokens, request);
        }
      });
  if (!delivered) {
    if (!request->acted.exchange(true)) {
      reload_vault_page(platform_, tokens_);
      finish_lock(platform_, *request);
    }
    return;
  }

  platform_.start_timer(delay, [&platform, tokens = tokens_, request] {
    if (!request->acted.exchange(true)) post_vault_reload(platform, tokens, request);
  });
}

void LockFlow::on_app_navigation_started() { tokens_->pending_reload_token.exchange(0); }

void LockFlow::post_vault_reload(FlowPlatform& platform, const std::shared_ptr<Tokens>& tokens,
                                 const std::shared_ptr<Request>& request) {
  const bool posted = platform.post([&platform, tokens, request] {
    reload_vault_page(platform, tokens);
    finish_lock(platform, *request);
  });
  if (!posted) finish_lock(platform, *request);
}

void LockFlow::reload_vault_page(FlowPlatform& platform, const std::shared_ptr<Tokens>& tokens) {
  if (!platform.vault_window_exists()) return;
  const std::optional<url::Url> vault_url = platform.vault_address();
  if (!vault_url) return;

  const std::uint64_t token = tokens->reload_token_counter.fetch_add(1);
  tokens->pending_reload_token.exchange(token);
  if (!platform.navigate_vault(address::app_url(*vault_url).href())) return;

  // A navigation that has not started by now is stuck behind something the user must see.
  platform.start_timer(kReloadShowDelay, [&platform, tokens, token] {
    platform.post([&platform, tokens, token] {
      if (tokens->pending_reload_token.load() != token) return;
      if (platform.vault_window_exists()) platform.restart_stalled_vault_page();
    });
  });
}

void LockFlow::finish_lock(FlowPlatform& platform, Request& request) {
  // Again now that the page has locked or is being reloaded: a take it sent before the lock
  // script ran may have begun after the first note, and its secret must not reach the page.
  platform.note_vault_lock();
  LockNotifier done;
  {
    std::lock_guard lock(request.mutex);
    done = std::exchange(request.done, {});
  }
  if (done) done();
}

}  // namespace pelmoran::shell

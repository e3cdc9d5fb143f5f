#include "shell/close_flow.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace pelmoran::shell {

CloseFlow::CloseFlow(FlowPlatform& platform, LockFlow& lock) : platform_(platform), lock_(lock) {}

void CloseFlow::on_vault_close_requested() {
  if (!platform_.vault_window_exists()) return;
  // Gone before the page answers, whatever it answers.
  platform_.hide_vault();

  // Exactly one of the answer, the fallback and a failed hand-over posts the decision.
  auto acted = std::make_shared<std::atomic<bool>>(false);
  auto post_close_decision = [this, acted](QuitAnswer quit, bool keep_open) {
    if (acted->exchange(true)) return;
    platform_.post([this, quit, keep_open] { handle_vault_close(quit, keep_open); });
  };

  const bool delivered = platform_.run_vault_script(
      std::string(kCloseScript), ScriptWorld::kPage,
      [post_close_decision](std::optional<std::string> result) {
        const std::string_view answer = result ? trim_script_result(*result) : std::string_view();
        if (!result) {
          post_close_decision(QuitAnswer::kUndecided, false);
        } else if (answer == R"("quit")") {
          post_close_decision(QuitAnswer::kYes, false);
        } else if (answer == R"("stay")") {
          post_close_decision(QuitAnswer::kNo, false);
        } else if (answer == R"("open")") {
          post_close_decision(QuitAnswer::kNo, true);
        } else {
          post_close_decision(QuitAnswer::kUndecided, false);
        }
      });
  if (!delivered) {
    post_close_decision(QuitAnswer::kUndecided, false);
    return;
  }
  platform_.start_timer(
      kAnswerWait, [post_close_decision] { post_close_decision(QuitAnswer::kUndecided, false); });
}

void CloseFlow::handle_vault_close(QuitAnswer quit, bool keep_open) {
  // Shown again meanwhile, from the tray say: the user has taken the close back.
  if (platform_.vault_window_exists() && platform_.vault_window_visible()) return;

  const settings::Settings loaded = platform_.load_settings();
  const std::optional<bool> stored = loaded.close_quits_app;
  bool quits = false;
  if (quit == QuitAnswer::kUndecided) {
    quits = stored.value_or(false);
  } else {
    quits = quit == QuitAnswer::kYes;
    if (stored != quits) {
      platform_.update_settings([quits](settings::Settings& s) { s.close_quits_app = quits; });
    }
  }

  if (quits) {
    platform_.request_exit();
    return;
  }
  if (!keep_open) lock_.lock_vault(kLockDelay);

  // Rewritten on every close to the tray; a save that fails leaves the hint for the next close.
  bool hint_was_shown = loaded.close_hint_shown;
  platform_.update_settings([&hint_was_shown](settings::Settings& s) {
    hint_was_shown = s.close_hint_shown;
    s.close_hint_shown = true;
  });
  if (!hint_was_shown) {
    platform_.show_close_hint(std::string(kHintTitle), std::string(kHintMessage));
  }
}

}  // namespace pelmoran::shell

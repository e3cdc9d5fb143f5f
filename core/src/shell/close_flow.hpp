#pragma once

#include <chrono>
#include <string_view>

#include "shell/flow_platform.hpp"
#include "shell/lock_flow.hpp"

namespace pelmoran::shell {

// What a close of the vault window means: asked of the page, else remembered in the settings.
// Like LockFlow, it and its platform must outlive the timers and tasks that a close starts.
class CloseFlow {
 public:
  CloseFlow(FlowPlatform& platform, LockFlow& lock);

  // Main thread; the caller has already refused the close. Hides the window at once and decides
  // on quit, lock or keep-open from the page's answer or, after 1 s, the stored one.
  void on_vault_close_requested();

  static constexpr std::string_view kCloseScript =
      R"js((function(){try{var d={};window.dispatchEvent(new CustomEvent("pelmoran-desktop-close",{detail:d}));return d.quit===true?"quit":d.keepOpen===true?"open":d.quit===false?"stay":"unknown";}catch(_){return "unknown";}})())js";
  static constexpr std::string_view kHintTitle = "Pelmoran is still running";
  static constexpr std::string_view kHintMessage =
      "Pelmoran is still running in the tray. Closing the window locks it, unless your lock time "
      "is Never, and your PIN still opens it.\n\nTo open it, click the P icon in the panel. To "
      "close it completely, right-click the P icon and choose Quit. After you quit, or restart "
      "the PC, you'll need your master password once.";

  static constexpr std::chrono::nanoseconds kAnswerWait = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kLockDelay = std::chrono::seconds(2);

 private:
  enum class QuitAnswer { kYes, kNo, kUndecided };

  void handle_vault_close(QuitAnswer quit, bool keep_open);

  FlowPlatform& platform_;
  LockFlow& lock_;
};

static_assert(CloseFlow::kCloseScript.size() == 217);
static_assert(CloseFlow::kHintTitle.size() == 25);
static_assert(CloseFlow::kHintMessage.size() == 310);

}  // namespace pelmoran::shell

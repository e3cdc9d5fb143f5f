#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "url/url.hpp"

namespace pelmoran::shell {

// Where a script runs in the vault page: the page's own world, or the endpoint bridge's isolated
// world, which shares the page's DOM (its events reach the page's listeners) but none of the
// page's script objects, so no script of the page can stand in for what it calls.
enum class ScriptWorld : std::uint8_t { kPage, kBridge };

// Everything the lock and close flows need from the desktop, injected. Main-thread functions are
// only called on the main thread by the flows (they post when they are elsewhere).
class FlowPlatform {
 public:
  virtual ~FlowPlatform() = default;
  virtual bool vault_window_exists() = 0;   // main thread
  virtual bool vault_window_visible() = 0;  // main thread; false when no window
  // Runs `script` in the vault page, in `world`; false when the request cannot be delivered.
  // `done` runs later on the main thread with the result as JSON text, or nullopt on a script
  // error. When the page cannot run it at all (no view), the implementation reports "page
  // script" itself (report_page_script) and calls `done` with nullopt, so that its caller need
  // not wait for a fallback.
  virtual bool run_vault_script(std::string script, ScriptWorld world,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual bool post(std::function<void()> task) = 0;  // any thread; false when the loop ended
  // One-shot unnamed thread; `task` runs ON THAT THREAD after the sleep.
  virtual void start_timer(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
  virtual std::optional<url::Url> vault_address() = 0;      // the newest vault URL, any thread
  virtual bool navigate_vault(const std::string& url) = 0;  // main thread; false when undelivered
  // Main thread: a reload that has not started is held back by the page (a hung script): ends the
  // page's web process, loads the app afresh, then shows, unminimizes and focuses the window.
  virtual void restart_stalled_vault_page() = 0;
  virtual void hide_vault() = 0;  // main thread
  // Main thread: cancels every download of the vault page, closing its dialogs and removing
  // what a running one wrote.
  virtual void cancel_downloads() = 0;
  // Any thread, never waiting on quick unlock's or Phone nearby's work: quick unlock hands no
  // secret to a take that began before this lock, and the vault key that the phone delivered
  // for the page is dropped. Called when a lock starts and again when it finishes.
  virtual void note_vault_lock() = 0;
  virtual void request_exit() = 0;  // main thread: exit code 0
  virtual void show_close_hint(std::string title,
                               std::string message) = 0;  // main thread, non-blocking
  // Settings (the real one uses the settings file with its lock).
  virtual settings::Settings load_settings() = 0;
  // Load, change, save under the settings lock; a failed save is ignored.
  virtual void update_settings(std::function<void(settings::Settings&)> change) = 0;
};

// The diagnostics context of a script that the vault page could not be handed.
inline constexpr std::string_view kPageScriptContext = "page script";

// Writes "Pelmoran: page script: <error>" to stderr; for platforms whose view cannot run a script.
void report_page_script(std::string_view error);

// A script's result is JSON text; the engine may pad it with white space.
std::string_view trim_script_result(std::string_view result);

}  // namespace pelmoran::shell

/*
 * Changes the vault address from the setup page on a worker thread and reports back on the main
 * thread. The run checks the address, probes it and saves its origin to settings. It then replaces
 * any vault window, wipes quick-unlock and phone-nearby state when the origin changed, opens the
 * new vault window and closes setup. Window work is posted to the main loop, and a process-wide
 * flag admits one run at a time. The result is nullopt on success, else an error string for the
 * page.
 */
#include "tray/command.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "address/address.hpp"
#include "lib/folders.hpp"
#include "lib/forget_pin.hpp"
#include "lib/probe_curl.hpp"
#include "lib/record_store.hpp"
#include "lib/settings_file.hpp"
#include "services/services.hpp"
#include "thread/thread.hpp"
#include "tray/main_loop.hpp"
#include "tray/windows.hpp"

namespace pelmoran::tray {
namespace {

// 80 looks 50 ms apart give the old vault window up to four seconds to go.
constexpr int kWindowWaitLooks = 80;
constexpr auto kWindowWaitSleep = std::chrono::milliseconds(50);

std::atomic<bool> g_busy{false};

// Holds the single-flight flag for one call and gives it back on every way out.
class Guard {
 public:
  // exchange(true) returns the previous value: only the caller that saw false holds the flag, and
  // only that caller's destructor clears it.
  Guard() : held_(!g_busy.exchange(true)) {}
  ~Guard() {
    if (held_) g_busy.store(false);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool vault_window_exists() {
  // A nullopt from post_and_wait, once the loop is no longer alive, counts as no window.
  return post_and_wait<bool>([] { return find_window(kVaultLabel) != nullptr; }).value_or(false);
}

void wipe_quick_unlock_secrets() {
  auto& quick = services::quick_unlock();
  quick.clear_kept_entry();
  // The kept entry is cleared in every case; the account is forgotten only once the backend
  // reports ready.
  if (quick.backend_ready()) quick.forget_account();
}

void sign_phone_nearby_out() {
  auto& prox = services::phone_nearby();
  // While phone nearby runs, its own sign_out does the work; otherwise the files and settings are
  // cleared here.
  if (prox.is_up()) {
    prox.sign_out();
    return;
  }
  const auto folder = folders::local_data_folder();
  // The extension key file is deleted here only when the bridge did not forget the keypair.
  // Without a local data folder no file is touched, but the settings entry is still reset.
  if (!services::extension_bridge().forget_ext_keypair() && folder) {
    store::delete_store_files(*folder / forget_pin::kExtKeyFile);
  }
  if (folder) store::delete_store_files(*folder / forget_pin::kPairingFile);
  (void)settings::update_settings(settings::settings_path(),
                                  [](settings::Settings& s) { s.phone_nearby.reset(); });
}

std::optional<std::string> run(const std::string& address) {
  const Guard guard;
  // A request made while another runs is refused at once with "save_failed" instead of waiting.
  if (!guard.held()) return "save_failed";

  const auto vault_url = address::check_vault_address(address);
  if (!vault_url) return std::string(address::to_string(vault_url.error()));

  switch (probe::probe_vault(*vault_url)) {
    case probe::ProbeOutcome::kUnreachable:
      return "unreachable";
    case probe::ProbeOutcome::kNotVault:
      return "not_vault";
    case probe::ProbeOutcome::kVault:
      break;
  }

  const std::string origin = address::vault_origin(*vault_url);
  bool changed = false;
  const auto saved =
      settings::update_settings(settings::settings_path(), [&](settings::Settings& s) {
        // Decided against the stored value inside the update, so close_quits_app is reset only for
        // a different origin; saving the same origin again keeps it.
        changed = s.vault_address != origin;
        if (changed) s.close_quits_app.reset();
        s.vault_address = origin;
      });
  if (!saved) return "save_failed";

  // The old window is destroyed on the main thread and polled until gone, for at most 80 × 50 ms;
  // after that the run goes on regardless.
  if (vault_window_exists()) {
    post([] { destroy_window(kVaultLabel); });
    for (int looks = 0; looks < kWindowWaitLooks; ++looks) {
      if (!vault_window_exists()) break;
      std::this_thread::sleep_for(kWindowWaitSleep);
    }
  }

  if (changed) {
    // The wipe is posted to the main thread, while the phone-nearby sign-out runs here on the
    // worker.
    post(wipe_quick_unlock_secrets);
    sign_phone_nearby_out();
  }

  const auto opened = post_and_wait<bool>(
      [url = *vault_url] { return open_vault_window(url, /*hidden=*/false).has_value(); });
  // A loop that is gone and a failed open both report save_failed, though the new address stays
  // saved.
  if (!opened.value_or(false)) return "save_failed";

  post([] { close_window(kSetupLabel); });
  return std::nullopt;
}

}  // namespace

void set_vault_address(std::string address,
                       std::function<void(const std::optional<std::string>&)> done) {
  // done is copied into the task, and the result always goes back through post, so the page's
  // callback runs on the main thread.
  auto task = [address = std::move(address), done]() mutable {
    std::optional<std::string> result;
    try {
      result = run(address);
    } catch (...) {
      result = "save_failed";  // the page must never be left waiting
    }
    post([done, result] { done(result); });
  };
  auto worker = thread::start({"pelmoran-command"}, std::move(task));
  if (worker) {
    worker->detach();
  } else {
    // With no worker thread, done runs right here, on the caller's thread.
    done(std::string("save_failed"));
  }
}

}  // namespace pelmoran::tray

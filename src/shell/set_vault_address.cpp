/*
 * Carries out the setup page's set_vault_address command: checks the typed address, probes it
 * through the host, stores its origin in the settings file, replaces the vault window and closes
 * the setup window. A process-wide atomic flag lets only one call run at a time. When the stored
 * origin changes, the quick-unlock wipe is posted to the main thread and phone-nearby is signed
 * out. decode_command runs first, turning a raw channel message into the address argument.
 */
#include "shell/set_vault_address.hpp"

#include <atomic>

#include "address/address.hpp"
#include "json/reader.hpp"
#include "linux/folders.hpp"
#include "linux/sealed_file.hpp"
#include "linux/settings_file.hpp"
#include "linux/store_file.hpp"
#include "services/services.hpp"
#include "shell/command_access.hpp"

namespace pelmoran::shell {
namespace {

// Set while a run_set_vault_address call is in progress. It is shared across threads through
// exchange and store only.
std::atomic<bool> g_busy{false};

// Holds the single-flight flag for one call and gives it back on every way out.
class Guard {
 public:
  // exchange returns the old value, so only the caller that found the flag clear holds it. A
  // refused guard never clears the flag, which leaves the running call's claim intact.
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

void wipe_quick_unlock_secrets() { services::quick_unlock().wipe_for_new_origin(); }

// When the service is up, its own sign_out is the whole job. Otherwise this removes the stored
// pairing files and the settings entry directly.
void sign_phone_nearby_out() {
  auto& prox = services::phone_nearby();
  if (prox.is_up()) {
    prox.sign_out();
    return;
  }
  const auto folder = folders::local_data_folder();
  // The extension keypair files are deleted here only when the bridge reports that it could not
  // forget the keypair itself.
  if (!services::extension_bridge().forget_ext_keypair() && folder) {
    store::delete_store_files(*folder / prox::kExtKeyFile);
  }
  if (folder) store::delete_store_files(*folder / prox::kPairingFile);
  (void)settings::update_settings(settings::settings_path(),
                                  [](settings::Settings& s) { s.phone_nearby.reset(); });
}

}  // namespace

std::optional<std::string> run_set_vault_address(const std::string& address, CommandHost& host) {
  const Guard guard;
  // A refused concurrent call touches neither the host nor the settings file.
  if (!guard.held()) return "save_failed";

  const auto vault_url = address::check_vault_address(address);
  if (!vault_url) return std::string(address::to_string(vault_url.error()));

  switch (host.probe_vault(*vault_url)) {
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
        // A first origin, with nothing stored yet, also counts as changed. close_quits_app is
        // reset only on a change, but the file is written either way.
        changed = s.vault_address != origin;
        if (changed) s.close_quits_app.reset();
        s.vault_address = origin;
      });
  if (!saved) return "save_failed";

  // At most kWindowWaitLooks looks with a sleep after each, so up to 80 × 50 ms = 4 s. A window
  // still present after that does not stop the open.
  if (host.vault_window_exists()) {
    host.destroy_vault_window();
    for (int looks = 0; looks < kWindowWaitLooks; ++looks) {
      if (!host.vault_window_exists()) break;
      host.sleep(kWindowWaitSleep);
    }
  }

  if (changed) {
    // Posted and not awaited, so the wipe may run after the new window has opened.
    host.post(wipe_quick_unlock_secrets);
    sign_phone_nearby_out();
  }

  // The new address stays stored on this failure, so a retry with the same address counts as no
  // change.
  if (!host.open_vault_window(*vault_url)) return "save_failed";

  host.close_setup_window();
  return std::nullopt;
}

std::expected<std::string, std::string> decode_command(std::string_view view_uri, bool in_setup,
                                                       std::string_view message_json) {
  // Access is checked before parsing, so a disallowed view gets "command not allowed" even for
  // malformed JSON.
  if (!command_allowed(view_uri, in_setup ? "setup" : "")) {
    return std::unexpected("command not allowed");
  }
  const auto request = json::read(message_json);
  if (!request || !request->is_object() || !request->contains("cmd") ||
      !(*request)["cmd"].is_string() || (*request)["cmd"] != kSetVaultAddress) {
    return std::unexpected("command not found");
  }
  // A missing "args" defaults to an empty object, which then fails the address check below. The
  // address comes back untouched, so empty and spaced values still decode.
  const auto args = request->value("args", json::Json::object());
  if (!args.is_object() || !args.contains("address") || !args["address"].is_string()) {
    return std::unexpected("invalid args `address` for command `set_vault_address`");
  }
  return args["address"].get<std::string>();
}

}  // namespace pelmoran::shell

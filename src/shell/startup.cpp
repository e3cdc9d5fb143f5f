#include "shell/startup.hpp"

#include <glib.h>
#include <malloc.h>

#include <functional>
#include <vector>

#include "address/address.hpp"
#include "ext_unlock/phone_unlock.hpp"
#include "linux/folders.hpp"
#include "linux/settings_file.hpp"
#include "services/services.hpp"
#include "shell/app_context.hpp"
#include "shell/autostart.hpp"
#include "shell/endpoint_block.hpp"
#include "shell/flows.hpp"
#include "shell/main_loop.hpp"
#include "shell/roles.hpp"
#include "shell/session_watch_logind.hpp"
#include "shell/tray_menu.hpp"
#include "shell/web_contexts.hpp"
#include "shell/windows.hpp"
#include "thread/channel.hpp"
#include "thread/thread.hpp"

namespace pelmoran::tray {
namespace {

// A thread that cannot be started is left out without a word.
template <class Body>
void start_detached(std::string_view name, Body body) {
  if (auto started = thread::start({name}, std::move(body))) started->detach();
}

void first_run_autostart() {
  const auto path = settings::settings_path();
  const auto loaded = settings::load_settings(path);
  // A file that exists but cannot be read may well say that the decision was made.
  if (loaded.settings.autostart_set || loaded.status == settings::LoadStatus::kUnreadable) return;
  if (!loaded.settings.vault_address) (void)autostart::enable(autostart::current_program());
  (void)settings::update_settings(path, [](settings::Settings& s) { s.autostart_set = true; });
}

// An entry written by another build or install of the program would start that one at the next
// login: each start points it here, whatever the decision above did.
void refresh_autostart() { (void)autostart::refresh(autostart::current_program()); }

// The session watch locks through the main thread, where the lock flow lives.
class PostingSink final : public shell::SessionWatchSink {
 public:
  void lock_vault(std::chrono::nanoseconds delay, std::function<void()> decided) override {
    // A post that fails drops `decided` uncalled, which the watch counts as decided.
    (void)post([delay, decided = std::move(decided)] { lock_flow().lock_vault(delay, decided); });
  }
};

shell::SessionWatchSink& lock_watch_sink() {
  static PostingSink sink;
  return sink;
}

// Both post to the main thread, where the vault window lives; a post after the loop ended is
// dropped.
services::ProxPageNotifiers prox_page_notifiers() {
  return {
      [] { (void)post([] { lock_flow().lock_vault(shell::kSessionLockDelay); }); },
      [] {
        (void)post([] { run_vault_script_detached(std::string(services::kProxEventScript)); });
      },
  };
}

// Threads whose start waits for the vault's first load (main thread only).
std::vector<std::move_only_function<void()>>& pending_starts() {
  static std::vector<std::move_only_function<void()>> starts;
  return starts;
}

// The link is published before the vault page runs: the page's vault-state reports and the
// session watch find it complete from the start. Only the registration and Phone nearby wait.
void publish_bridge_and_phone_nearby() {
  const auto folder = folders::local_data_folder();
  if (!folder) return;
  auto [events, inbox] = thread::channel<ext_unlock::ProxMessage>();
  auto shared = std::make_shared<ext_unlock::PhoneUnlockState>();
  // The bridge is attached, with its near probe, before the link is published: every thread that
  // finds the link finds it complete.
  auto ext = services::extension_bridge().create_ext_state(*folder);
  ext->install_near_probe([] { return services::phone_nearby().is_phone_near(); });
  // The extension, a peer, finds the app's socket as soon as the app is there. The thread also
  // keeps the unlock slot's minute: without it, no approval may reach the bridge, or a slot's key
  // would stay in memory for as long as nobody asks about it.
  auto pipe = thread::start({thread::kExtPipe}, [ext]() mutable {
    services::extension_bridge().run_ext_pipe_server(std::move(ext));
  });
  if (pipe) {
    pipe->detach();
    shared->attach_ext(std::move(ext));
  }
  if (!ext_unlock::set_prox_link({std::move(events), std::move(shared)})) return;
  pending_starts().emplace_back([f = *folder] {
    start_detached(thread::kExtRegister,
                   [f] { services::extension_bridge().register_native_host(f); });
  });
  // The inbox goes to Phone nearby's thread.
  pending_starts().emplace_back([f = *folder, inbox = std::move(inbox)]() mutable {
    start_detached(thread::kProx, [f, inbox = std::move(inbox)]() mutable {
      services::phone_nearby().phone_nearby_entry(f, std::move(inbox), prox_page_notifiers());
    });
  });
}

}  // namespace

std::expected<void, std::string> setup_app(GtkApplication* app, const AppContext& context,
                                           std::span<const std::string_view> args) {
  // The endpoint's block first: on a profile's first start its compile runs in a helper, which
  // starts as long as a process linking the engine does; it starts while the rest is set up
  // here (the web data's own set-up waits on the saved sign-ins' check), not when the vault view
  // waits for it. Its store makes its own folder private.
  prepare_endpoint_block();
  prepare_vault_web_data();
  auto& quick = services::quick_unlock();
  quick.clear_kept_entry();
  if (const auto folder = folders::local_data_folder()) {
    quick.delete_legacy_store(*folder);
    quick.init_backend(*folder, /*joined_tasks=*/false);
  }
  start_detached(thread::kHelloCheck, [] { services::quick_unlock().hello_check_probe(); });

  first_run_autostart();
  refresh_autostart();

  if (auto tray = build_tray(app, context.icon); !tray) return tray;

  (void)session::start_lock_watch(lock_watch_sink());

  publish_bridge_and_phone_nearby();

  const bool hidden = shell::has_hidden_flag(args);
  const auto loaded = settings::load_settings(settings::settings_path());
  if (loaded.settings.vault_address) {
    if (const auto vault = address::check_vault_address(*loaded.settings.vault_address)) {
      return open_vault_window(*vault, hidden);
    }
  }
  return open_setup_window(std::nullopt);
}

void start_background_services() {
  auto starts = std::move(pending_starts());
  pending_starts().clear();
  for (auto& start : starts) start();
  // What the start-up allocated and freed again (settings, pages' assets, the engine's set-up)
  // goes back to the system once the vault is loaded, instead of staying resident for good.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) {
        (void)::malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace pelmoran::tray

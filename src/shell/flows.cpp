#include "shell/flows.hpp"

#include <webkit2/webkit2.h>

#include <thread>

#include "address/address.hpp"
#include "ext_unlock/phone_unlock.hpp"
#include "linux/settings_file.hpp"
#include "services/services.hpp"
#include "shell/downloads.hpp"
#include "shell/endpoint.hpp"
#include "shell/endpoint_scripts.hpp"
#include "shell/main_loop.hpp"
#include "shell/view_cover.hpp"
#include "shell/windows.hpp"
#include "thread/thread.hpp"

namespace pelmoran::tray {
namespace {

WebKitWebView* vault_view() { return covered_view(find_window(kVaultLabel)); }

struct ScriptDone {
  std::function<void(std::optional<std::string>)> done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> script(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    if (error != nullptr) g_error_free(error);
    script->done(std::nullopt);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::optional<std::string> text =
      json != nullptr ? std::optional<std::string>(json) : std::nullopt;
  g_free(json);
  g_object_unref(value);
  script->done(std::move(text));
}

class GtkFlowPlatform final : public shell::FlowPlatform {
 public:
  explicit GtkFlowPlatform(GtkApplication* app) : app_(app) {}

  bool vault_window_exists() override { return find_window(kVaultLabel) != nullptr; }

  bool vault_window_visible() override {
    GtkWindow* window = find_window(kVaultLabel);
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
  }

  bool run_vault_script(std::string script, shell::ScriptWorld world,
                        std::function<void(std::optional<std::string>)> done) override {
    if (find_window(kVaultLabel) == nullptr) return false;
    WebKitWebView* view = vault_view();
    if (view == nullptr) {
      // A script that cannot run has no result; its caller decides now rather than at its
      // fallback.
      shell::report_page_script("the vault window has no view");
      return tray::post([done = std::move(done)] { done(std::nullopt); });
    }
    const char* world_name = world == shell::ScriptWorld::kBridge ? kEndpointWorld : nullptr;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        world_name, nullptr, nullptr, on_script_finished,
                                        new ScriptDone{std::move(done)});
    return true;
  }

  bool post(std::function<void()> task) override { return tray::post(std::move(task)); }

  void start_timer(std::chrono::nanoseconds delay, std::function<void()> task) override {
    auto timer = thread::start({}, [delay, task]() mutable {
      std::this_thread::sleep_for(delay);
      task();
    });
    if (timer) {
      timer->detach();
    } else {
      task();  // the task only flips a flag and posts: running it early is safe
    }
  }

  std::optional<url::Url> vault_address() override { return tray::vault_address(); }

  bool navigate_vault(const std::string& url) override {
    WebKitWebView* view = vault_view();
    // Not before the engine blocks the endpoint's folder.
    return view != nullptr && load_in_vault_view(view, url);
  }

  // Reached only when a reload has not started 750 ms after it was asked for: a page whose
  // script hangs holds every navigation back, so its web process is ended and the app loaded
  // afresh before the window is shown, never the stalled, unlocked page.
  void restart_stalled_vault_page() override {
    GtkWindow* window = find_window(kVaultLabel);
    if (window == nullptr) return;
    if (WebKitWebView* view = vault_view()) {
      // Before the block is in force nothing has loaded: nothing to end.
      if (const auto vault = tray::vault_address(); vault && desktop_endpoint_ready(view)) {
        webkit_web_view_terminate_web_process(view);
        (void)load_in_vault_view(view, address::app_url(*vault).href());
      }
    }
    bring_forward(window);
  }

  void hide_vault() override {
    if (GtkWindow* window = find_window(kVaultLabel)) gtk_widget_hide(GTK_WIDGET(window));
  }

  void cancel_downloads() override { cancel_vault_downloads(); }

  void note_vault_lock() override {
    services::quick_unlock().note_vault_lock();
    // The phone's vault key was granted for the page as it was before this lock; the page the
    // lock leaves waits for a grant of its own.
    if (const auto* link = ext_unlock::prox_link()) ext_unlock::note_vault_lock(*link->shared);
  }

  void request_exit() override { g_application_quit(G_APPLICATION(app_)); }

  void show_close_hint(std::string title, std::string message) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  settings::Settings load_settings() override {
    return settings::load_settings(settings::settings_path()).settings;
  }

  void update_settings(std::function<void(settings::Settings&)> change) override {
    // The flow reads the earlier value inside `change`; a file that could not be read is left
    // alone, and the flow still sees the defaults.
    bool changed = false;
    (void)settings::update_settings(settings::settings_path(), [&](settings::Settings& s) {
      changed = true;
      change(s);
    });
    if (!changed) {
      settings::Settings defaults;
      change(defaults);
    }
  }

 private:
  GtkApplication* app_;
};

struct Flows {
  explicit Flows(GtkApplication* app) : platform(app), lock(platform), close(platform, lock) {}
  GtkFlowPlatform platform;
  shell::LockFlow lock;
  shell::CloseFlow close;
};

Flows* g_flows = nullptr;  // set once on the main thread, never freed: timers may outlive calls

}  // namespace

void init_flows(GtkApplication* app) {
  if (g_flows == nullptr) g_flows = new Flows(app);
}

shell::LockFlow& lock_flow() { return g_flows->lock; }
shell::CloseFlow& close_flow() { return g_flows->close; }

void run_vault_script_detached(const std::string& script) {
  (void)g_flows->platform.run_vault_script(script, shell::ScriptWorld::kPage,
                                           [](std::optional<std::string>) {});
}

}  // namespace pelmoran::tray

#include "shell/windows.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "address/address.hpp"
#include "diag/diag.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"
#include "shell/app_context.hpp"
#include "shell/command.hpp"
#include "shell/command_access.hpp"
#include "shell/endpoint.hpp"
#include "shell/flows.hpp"
#include "shell/hardening.hpp"
#include "shell/setup_scheme.hpp"
#include "shell/vault_command.hpp"
#include "shell/window_state.hpp"

namespace pelmoran::tray {
namespace {

GtkApplication* g_app = nullptr;
const AppContext* g_context = nullptr;
std::map<std::string, GtkWindow*, std::less<>> g_windows;  // main thread only

std::mutex g_vault_address_mutex;
std::optional<url::Url> g_vault_address;

window_state::States& saved_states() {
  static window_state::States states = window_state::load();
  return states;
}

window_state::Geometry geometry_of(GtkWindow* window) {
  window_state::Geometry g;
  gtk_window_get_size(window, &g.width, &g.height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  g.maximized = gtk_window_is_maximized(window);
#ifdef GDK_WINDOWING_X11
  if (gdk != nullptr && GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    g.x = x;
    g.y = y;
  }
#else
  (void)gdk;
#endif
  return g;
}

void remember_geometry(std::string_view label, GtkWindow* window) {
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
  auto geometry = geometry_of(window);
  // A maximized window keeps the size and place it returns to when unmaximized.
  const auto known = saved_states().find(label);
  if (geometry.maximized && known != saved_states().end()) {
    auto kept = known->second;
    kept.maximized = true;
    geometry = kept;
  }
  saved_states().insert_or_assign(std::string(label), geometry);
}

std::vector<window_state::Area> work_areas() {
  std::vector<window_state::Area> areas;
  GdkDisplay* display = gdk_display_get_default();
  const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    areas.push_back({area.x, area.y, area.width, area.height});
  }
  return areas;
}

// A stored geometry that fits no monitor (a monitor gone, a file edited by hand) would open the
// window off screen or larger than any screen: the window then opens at its default, centred.
void restore_geometry(std::string_view label, GtkWindow* window) {
  const auto found = saved_states().find(label);
  if (found == saved_states().end()) return;
  const auto& g = found->second;
  if (!window_state::fits(g, work_areas())) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  gtk_window_resize(window, g.width, g.height);
  if (g.x && g.y) gtk_window_move(window, *g.x, *g.y);
  if (g.maximized) gtk_window_maximize(window);
}

void on_window_destroyed(GtkWidget* widget, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  const auto found = g_windows.find(*label);
  if (found != g_windows.end() && GTK_WIDGET(found->second) == widget) g_windows.erase(found);
}

// The window keeps its geometry current in the saved states, so that a window destroyed before
// the application ends is still remembered.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  remember_geometry(*static_cast<std::string*>(data), GTK_WINDOW(widget));
  return FALSE;
}

GtkWindow* register_window(std::string_view label, GtkWidget* widget) {
  auto* window = GTK_WINDOW(widget);
  gtk_application_add_window(g_app, window);
  auto* owned_label = new std::string(label);
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(on_window_destroyed), owned_label,
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
  g_signal_connect_data(
      widget, "configure-event", G_CALLBACK(on_configure), new std::string(label),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
  g_windows.insert_or_assign(std::string(label), window);
  return window;
}

std::expected<void, std::string> show_existing(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  return {};
}

// --- vault window -------------------------------------------------------------------------

// A close request never closes the vault window: the close flow decides what it means.
gboolean on_vault_delete(GtkWidget*, GdkEvent*, gpointer) {
  close_flow().on_vault_close_requested();
  return TRUE;
}

// Zoom keys, as a browser tab has them.
gboolean on_vault_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(data);
  const double level = webkit_web_view_get_zoom_level(view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(view, std::min(level * 1.1, 5.0));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(view, std::max(level / 1.1, 0.25));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

// The vault's web data (its local storage, databases and cache) in folders of the user's alone,
// made so before WebKit writes there; WebKit would create them readable by every local user. A
// folder that cannot be made private leaves the vault without stored web data.
std::optional<std::pair<std::string, std::string>> private_webview_folders() {
  const auto folder = folders::local_data_folder();
  if (!folder) return std::nullopt;
  const auto data = *folder / "webview";
  const auto cache = *folder / "webview-cache";
  for (const auto& path : {*folder, data, cache}) {
    if (auto made = files::make_private_folder(path); !made) {
      diag::report("could not set up the vault window",
                   "cannot make " + path.string() + " private: " + made.error().message() +
                       "; the vault's web data is kept in memory only");
      return std::nullopt;
    }
  }
  return std::pair{data.string(), cache.string()};
}

// Made private once, before anything of WebKit writes under the local data folder.
const std::optional<std::pair<std::string, std::string>>& webview_folders() {
  static const auto folders = private_webview_folders();
  return folders;
}

WebKitWebContext* vault_context() {
  static WebKitWebContext* context = [] {
    WebKitWebsiteDataManager* manager = nullptr;
    if (const auto& folders = webview_folders()) {
      manager =
          webkit_website_data_manager_new("base-data-directory", folders->first.c_str(),
                                          "base-cache-directory", folders->second.c_str(), nullptr);
    } else {
      manager = webkit_website_data_manager_new_ephemeral();
    }
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The remote page's web process runs confined (bubblewrap): no files, no session bus.
    webkit_web_context_set_sandbox_enabled(made, TRUE);
    return made;
  }();
  return context;
}

// --- setup window -------------------------------------------------------------------------

WebKitWebContext* setup_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    register_setup_scheme(made, g_context);
    return made;
  }();
  return context;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

void answer(PendingReply pending, const std::optional<std::string>& error) {
  if (error) {
    webkit_script_message_reply_return_error_message(pending.reply, error->c_str());
  } else {
    JSCValue* null = jsc_value_new_null(pending.js);
    webkit_script_message_reply_return_value(pending.reply, null);
    g_object_unref(null);
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.js);
}

// The command channel: only our own page in window "setup" reaches a command. The vault view has
// no handler at all; this one also checks the page its view shows.
gboolean on_setup_command(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const char* uri = webkit_web_view_get_uri(view);
  GtkWindow* setup = find_window(kSetupLabel);
  const bool in_setup =
      setup != nullptr && gtk_widget_get_toplevel(GTK_WIDGET(view)) == GTK_WIDGET(setup);
  char* text = jsc_value_to_json(message, 0);
  const auto address =
      shell::decode_command(uri != nullptr ? uri : "", in_setup, text != nullptr ? text : "");
  g_free(text);
  if (!address) {
    webkit_script_message_reply_return_error_message(reply, address.error().c_str());
    return TRUE;
  }
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  set_vault_address(*address,
                    [pending](const std::optional<std::string>& error) { answer(pending, error); });
  return TRUE;
}

// Whichever of the load's end and the time limit comes first runs the work; the other is undone.
struct LoadWaiter {
  std::function<void()> then;
  GWeakRef view;
  gulong handler = 0;
  guint timer = 0;
};

void settle(LoadWaiter* waiter) {
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&waiter->view))) {
    g_signal_handler_disconnect(view, waiter->handler);
    g_object_unref(view);
  }
  g_weak_ref_clear(&waiter->view);
  if (waiter->timer != 0) g_source_remove(waiter->timer);
  auto then = std::move(waiter->then);
  delete waiter;
  then();
}

void on_first_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) settle(static_cast<LoadWaiter*>(data));
}

gboolean on_load_wait_over(gpointer data) {
  auto* waiter = static_cast<LoadWaiter*>(data);
  waiter->timer = 0;  // removed by returning
  settle(waiter);
  return G_SOURCE_REMOVE;
}

}  // namespace

void after_first_vault_load(std::chrono::milliseconds limit, std::function<void()> then) {
  GtkWindow* vault = find_window(kVaultLabel);
  after_first_load(vault != nullptr ? gtk_bin_get_child(GTK_BIN(vault)) : nullptr, limit,
                   std::move(then));
}

void after_first_load(GtkWidget* view, std::chrono::milliseconds limit,
                      std::function<void()> then) {
  auto* waiter = new LoadWaiter{std::move(then), {}, 0, 0};
  g_weak_ref_init(&waiter->view, nullptr);
  if (view != nullptr && WEBKIT_IS_WEB_VIEW(view)) {
    g_weak_ref_set(&waiter->view, view);
    waiter->handler =
        g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), waiter);
  } else {
    limit = std::chrono::milliseconds(0);
  }
  waiter->timer = g_timeout_add(static_cast<guint>(limit.count()), on_load_wait_over, waiter);
}

void init_windows(GtkApplication* app, const AppContext* context) {
  g_app = app;
  g_context = context;
}

GtkWindow* find_window(std::string_view label) {
  const auto found = g_windows.find(label);
  return found == g_windows.end() ? nullptr : found->second;
}

void bring_forward(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void destroy_window(std::string_view label) {
  if (GtkWindow* window = find_window(label)) gtk_widget_destroy(GTK_WIDGET(window));
}

void close_window(std::string_view label) {
  if (GtkWindow* window = find_window(label)) gtk_window_close(window);
}

std::optional<url::Url> vault_address() {
  std::lock_guard lock(g_vault_address_mutex);
  return g_vault_address;
}

std::expected<void, std::string> open_vault_window(const url::Url& vault_url, bool hidden) {
  if (GtkWindow* existing = find_window(kVaultLabel)) return show_existing(existing);
  {
    std::lock_guard lock(g_vault_address_mutex);
    g_vault_address = vault_url;
  }
  const std::string app = address::app_url(vault_url).href();
  // Compiled while the engine starts and the view is built, rather than after: the load waits
  // for it. Its store lies in the local data folder, which is made private first.
  (void)webview_folders();
  prepare_endpoint_block();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", vault_context(),
                              "user-content-manager", content, nullptr));
  g_object_unref(content);
  auto* view = WEBKIT_WEB_VIEW(view_widget);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = register_window(kVaultLabel, widget);
  gtk_window_set_title(window, "Pelmoran");
  gtk_window_set_default_size(window, 1200, 800);
  GdkGeometry minimum{};
  minimum.min_width = 800;
  minimum.min_height = 560;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_vault_key), view);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_vault_delete), nullptr);
  restore_geometry(kVaultLabel, window);

  gtk_widget_show(view_widget);
  if (!hidden) gtk_widget_show(widget);
  // A vault shown without its guards would be a failure reported as success: without them the
  // window stays empty.
  if (harden_vault_webview(window, view, vault_url)) {
    install_desktop_endpoint(view, vault_url, [app](WebKitWebView* loaded) {
      webkit_web_view_load_uri(loaded, app.c_str());
    });
  } else {
    diag::report("could not set up the vault window", "a guard could not be installed");
  }
  return {};
}

std::expected<void, std::string> open_setup_window(const std::optional<std::string>& prefill) {
  if (GtkWindow* existing = find_window(kSetupLabel)) return show_existing(existing);
  std::string page = std::string(shell::kSetupPageOrigin) + "index.html";
  if (prefill && !prefill->empty()) page += "?" + url::form_urlencode({{"prefill", *prefill}});

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup_context(),
                              "user-content-manager", content, nullptr));
  g_signal_connect_object(content, "script-message-with-reply-received::pelmoran",
                          G_CALLBACK(on_setup_command), view_widget, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmoran",
                                                                         nullptr);
  g_object_unref(content);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = register_window(kSetupLabel, widget);
  gtk_window_set_title(window, "Pelmoran");
  gtk_window_set_default_size(window, 520, 420);
  gtk_window_set_resizable(window, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  restore_geometry(kSetupLabel, window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_widget), page.c_str());
  gtk_widget_show_all(widget);
  return {};
}

void save_window_state() {
  for (const auto& [label, window] : g_windows) remember_geometry(label, window);
  window_state::save(saved_states());
}

}  // namespace pelmoran::tray

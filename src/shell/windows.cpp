#include "shell/windows.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "address/address.hpp"
#include "diag/diag.hpp"
#include "shell/address_page_channel.hpp"
#include "shell/command_access.hpp"
#include "shell/endpoint.hpp"
#include "shell/failed_load.hpp"
#include "shell/first_load.hpp"
#include "shell/flows.hpp"
#include "shell/hardening.hpp"
#include "shell/view_cover.hpp"
#include "shell/web_contexts.hpp"
#include "shell/web_process.hpp"
#include "shell/window_geometry.hpp"

namespace pelmoran::tray {
namespace {

GtkApplication* g_app = nullptr;
const AppContext* g_context = nullptr;
std::map<std::string, GtkWindow*, std::less<>> g_windows;  // main thread only

std::mutex g_vault_address_mutex;
std::optional<url::Url> g_vault_address;

void on_window_destroyed(GtkWidget* widget, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  const auto found = g_windows.find(*label);
  if (found != g_windows.end() && GTK_WIDGET(found->second) == widget) g_windows.erase(found);
}

GtkWindow* register_window(std::string_view label, GtkWidget* widget) {
  auto* window = GTK_WINDOW(widget);
  gtk_application_add_window(g_app, window);
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(on_window_destroyed), new std::string(label),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
  g_windows.insert_or_assign(std::string(label), window);
  return window;
}

std::expected<void, std::string> show_existing(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  return {};
}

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

}  // namespace

void after_first_vault_load(std::chrono::milliseconds limit, std::function<void()> then) {
  GtkWindow* vault = find_window(kVaultLabel);
  after_first_load(GTK_WIDGET(covered_view(vault)), limit, std::move(then));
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

void show_main_window() {
  GtkWindow* target = find_window(kVaultLabel);
  if (target == nullptr) target = find_window(kSetupLabel);
  if (target != nullptr) bring_forward(target);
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
  // Begun at start-up already; again here for a window opened after a failed compile, which the
  // next view tries again. Its store lies in the local data folder, which is made private first.
  prepare_vault_web_data();
  prepare_endpoint_block();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", vault_web_context(),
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
  add_covered_view(window, view);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_vault_key), view);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_vault_delete), nullptr);
  keep_geometry(kVaultLabel, window);

  if (!hidden) gtk_widget_show(widget);
  // A vault shown without its guards would be a failure reported as success: without them the
  // window stays empty.
  if (harden_vault_webview(window, view, vault_url)) {
    // The page comes back as a lock leaves it; with no web process there is no page to ask, so
    // the lock goes straight to its reload.
    reload_after_web_process_end(
        view, "vault window", [] { lock_flow().lock_vault(std::chrono::nanoseconds(0)); },
        kVaultFailedNotice);
    // Nothing of the page ran, so there is nothing to lock: loading it again is enough. Watched
    // before the view asks for the block, whose state it is told from then on.
    retry_failed_loads(window, view, "vault window", app,
                       [view, app] { return load_in_vault_view(view, app); });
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
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup_web_context(g_context),
                              "user-content-manager", content, nullptr));
  connect_setup_commands(content, view_widget);
  g_object_unref(content);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = register_window(kSetupLabel, widget);
  gtk_window_set_title(window, "Pelmoran");
  gtk_window_set_default_size(window, 520, 420);
  gtk_window_set_resizable(window, FALSE);
  auto* view = WEBKIT_WEB_VIEW(view_widget);
  add_covered_view(window, view);
  keep_geometry(kSetupLabel, window);
  reload_after_web_process_end(
      view, "setup window", [view, page] { webkit_web_view_load_uri(view, page.c_str()); },
      kSetupFailedNotice);
  webkit_web_view_load_uri(view, page.c_str());
  gtk_widget_show_all(widget);
  return {};
}

void save_window_state() {
  for (const auto& [label, window] : g_windows) remember_geometry(label, window);
  save_geometries();
}

}  // namespace pelmoran::tray

#include "shell/failed_load.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "shell/endpoint_block.hpp"
#include "shell/load_retry.hpp"
#include "shell/vault_view_loads.hpp"
#include "shell/view_cover.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kRetryKey[] = "pelmoran-failed-load";
// The world the refused page is asked in: the page's own scripts cannot change what it sees.
constexpr char kLinksWorld[] = "pelmoran-links";

// The engine's side of the view's loads: what `shell::VaultViewLoads` decides, done with the
// view and two timers.
struct Retry {
  Retry(std::string c, std::string p, std::function<bool()> r, WebKitWebView* v)
      : context(std::move(c)),
        page(std::move(p)),
        reload(std::move(r)),
        view(v),
        loads(clock, page) {}
  ~Retry() {
    if (try_timer != 0) g_source_remove(try_timer);
    if (bound_timer != 0) g_source_remove(bound_timer);
    drop_links_check();
  }
  Retry(const Retry&) = delete;
  Retry& operator=(const Retry&) = delete;

  void drop_links_check() {
    if (links_check == nullptr) return;
    g_cancellable_cancel(links_check);
    g_clear_object(&links_check);
  }

  std::string context;
  std::string page;
  std::function<bool()> reload;
  WebKitWebView* view;
  SystemClock clock;
  shell::VaultViewLoads loads;
  guint try_timer = 0;
  guint bound_timer = 0;
  GCancellable* links_check = nullptr;  // the refused page is asked whether it leads home
};

Retry* retry_of(gpointer view) {
  return static_cast<Retry*>(g_object_get_data(G_OBJECT(view), kRetryKey));
}

void apply(Retry& retry, const shell::VaultViewLoads::Effects& effects);

gboolean on_due(gpointer data) {
  auto& retry = *static_cast<Retry*>(data);
  retry.try_timer = 0;  // removed by returning
  apply(retry, retry.loads.on_due());
  return G_SOURCE_REMOVE;
}

gboolean on_bound_over(gpointer data) {
  auto& retry = *static_cast<Retry*>(data);
  retry.bound_timer = 0;  // removed by returning
  apply(retry, retry.loads.on_bound_over());
  return G_SOURCE_REMOVE;
}

void on_links_counted(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  // A page that cannot be asked leads nowhere we know of.
  const bool leads_home =
      value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  if (cancelled) return;  // the view went, or another load came
  auto& retry = *static_cast<Retry*>(data);
  g_clear_object(&retry.links_check);
  apply(retry, retry.loads.on_links(leads_home));
}

void ask_links(Retry& retry) {
  retry.drop_links_check();
  retry.links_check = g_cancellable_new();
  const std::string script = shell::links_home_script(retry.page);
  webkit_web_view_evaluate_javascript(retry.view, script.c_str(),
                                      static_cast<gssize>(script.size()), kLinksWorld, nullptr,
                                      retry.links_check, on_links_counted, &retry);
}

void apply(Retry& retry, const shell::VaultViewLoads::Effects& effects) {
  using Ours = shell::VaultViewLoads::Ours;
  if ((effects.end_bound || effects.bound_ms) && retry.bound_timer != 0) {
    g_source_remove(std::exchange(retry.bound_timer, 0));
  }
  if (effects.bound_ms) {
    retry.bound_timer = g_timeout_add(static_cast<guint>(*effects.bound_ms), on_bound_over, &retry);
  }
  if ((effects.end_try || effects.try_in_ms) && retry.try_timer != 0) {
    g_source_remove(std::exchange(retry.try_timer, 0));
  }
  if (effects.try_in_ms) {
    retry.try_timer = g_timeout_add(static_cast<guint>(*effects.try_in_ms), on_due, &retry);
  }
  if (effects.line) diag::report(retry.context, *effects.line);
  if (effects.stop_with_line) {
    show_view_line(retry.view, kOtherPageOverdueLine);
    // This also fails the requests of the page it left that are already on their way: WebKit
    // has no call that cancels only the pending navigation. The page meets them as failed
    // requests, as on a dropped connection, which it can recover from; held back, they never
    // come.
    webkit_web_view_stop_loading(retry.view);
  }
  // Ours under the page's address; loading it ends the load under way.
  if (effects.ours == Ours::kNotAnswering) {
    webkit_web_view_load_alternate_html(retry.view, notice_page(kVaultNotAnsweringNotice).c_str(),
                                        retry.page.c_str(), nullptr);
  } else if (effects.ours == Ours::kRefused) {
    webkit_web_view_load_alternate_html(
        retry.view, notice_page(vault_refused_notice(effects.status), retry.page).c_str(),
        retry.page.c_str(), nullptr);
  } else if (effects.ours == Ours::kBlockFailed) {
    // No page of ours: nothing loads in the view while the block is not in force.
    show_view_notice(retry.view, block_failed_notice(effects.block_why));
  }
  if (effects.ask_links) ask_links(retry);
  if (effects.try_now && !retry.reload()) apply(retry, retry.loads.on_try_not_started());
}

void on_chance(Retry* retry) {
  if (retry != nullptr) apply(*retry, retry->loads.on_chance());
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer view) {
  if (available) on_chance(retry_of(view));
}

void on_window_shown(GtkWidget*, gpointer view) { on_chance(retry_of(view)); }

// Our own cancels: a load replaced by another (a lock's reload, a retry over a lock's), or one
// that a guard refused; and what WebKit itself shows no error page for.
bool cancelled(const GError* error) {
  return error == nullptr ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// The main resource's whole body: the page runs, whatever its other resources do. Its first
// bytes are no sign: a vault whose answer stalls after them leaves a blank window, or the last
// page's picture, with nothing of the page running.
// WebKit tells a failed resource as finished too, right after.
constexpr char kFailedKey[] = "pelmoran-failed";

void on_main_resource_failed(WebKitWebResource* resource, GError*, gpointer) {
  g_object_set_data(G_OBJECT(resource), kFailedKey, GINT_TO_POINTER(1));
}

void on_main_resource_finished(WebKitWebResource* resource, gpointer view) {
  if (resource != webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(view)) ||
      g_object_get_data(G_OBJECT(resource), kFailedKey) != nullptr) {
    return;
  }
  auto& retry = *retry_of(view);
  apply(retry, retry.loads.on_running());
}

// The target of a load the page started itself (a link, a reload, a new address) is not what
// WebKit calls the view's address when the load starts: that is still the address being left,
// up to the answer. The request of the load's main resource, which follows the start, is.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                              WebKitURIRequest* request, gpointer) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  g_signal_connect(resource, "failed", G_CALLBACK(on_main_resource_failed), nullptr);
  g_signal_connect_object(resource, "finished", G_CALLBACK(on_main_resource_finished), view,
                          GConnectFlags(0));
  auto& retry = *retry_of(view);
  if (const char* target = webkit_uri_request_get_uri(request)) {
    apply(retry, retry.loads.on_target(target));
  }
}

// A load redirected to the page is one of the page from then on. The view's address is the
// redirect's target by now; the main resource learns of it from the network process, which
// may tell it only later, so its address may still be the one redirected from.
void on_redirected(WebKitWebView* view, Retry& retry) {
  if (const char* target = webkit_web_view_get_uri(view)) {
    apply(retry, retry.loads.on_target(target));
  }
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  if (const char* target = main != nullptr ? webkit_web_resource_get_uri(main) : nullptr) {
    apply(retry, retry.loads.on_target(target));
  }
}

// Any load of the top frame that fails would end on WebKit's error page, which runs nothing and
// has no way back with the browser's keys off (a server's redirect that a guard stopped, the
// network gone under a page of the vault): ours shows instead, and the page is loaded again.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char*, GError* error, gpointer) {
  auto& retry = *retry_of(view);
  bool handled = false;
  const auto effects =
      retry.loads.on_failed(cancelled(error), error != nullptr ? error->message : "", &handled);
  apply(retry, effects);
  return handled ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  auto& retry = *retry_of(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      retry.drop_links_check();
      apply(retry, retry.loads.on_started());
      return;
    case WEBKIT_LOAD_REDIRECTED:
      on_redirected(view, retry);
      return;
    case WEBKIT_LOAD_COMMITTED: {
      WebKitWebResource* main = webkit_web_view_get_main_resource(view);
      WebKitURIResponse* response =
          main != nullptr ? webkit_web_resource_get_response(main) : nullptr;
      const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
      apply(retry, retry.loads.on_committed(status));
      return;
    }
    case WEBKIT_LOAD_FINISHED:
      apply(retry, retry.loads.on_running());
      return;
  }
}

// WebKit may say that a load became a download before or after it ends the load.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
  if (webkit_download_get_web_view(download) != view) return;
  auto& retry = *retry_of(view);
  apply(retry, retry.loads.on_download());
}

gboolean reload_afresh(gpointer view) {
  webkit_web_view_reload_bypass_cache(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string vault_refused_notice(unsigned status) {
  return "The vault did not show this page (HTTP " + std::to_string(status) + ").";
}

bool take_way_back(WebKitWebView* view, WebKitNavigationAction* action) {
  const Retry* retry = retry_of(view);
  if (retry == nullptr || !retry->loads.shows_ours() ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (target == nullptr || !shell::loads_page(target, retry->page)) return false;
  // Reloading ours loads the address it stands in for, past any answer WebKit kept.
  g_idle_add_full(G_PRIORITY_DEFAULT, reload_afresh, g_object_ref(view), g_object_unref);
  return true;
}

void vault_load_chance(WebKitWebView* view) {
  if (Retry* retry = retry_of(view)) apply(*retry, retry->loads.on_block_ready());
}

void vault_block_failed(WebKitWebView* view, std::string_view why) {
  if (Retry* retry = retry_of(view)) apply(*retry, retry->loads.on_block_failed(why));
}

void retry_failed_loads(GtkWindow* window, WebKitWebView* view, std::string_view context,
                        std::string_view page, std::function<bool()> reload) {
  auto* retry = new Retry(std::string(context), std::string(page), std::move(reload), view);
  // The retry goes with the view.
  g_object_set_data_full(G_OBJECT(view), kRetryKey, retry,
                         [](gpointer data) { delete static_cast<Retry*>(data); });
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  // Each ends with the view.
  g_signal_connect_object(g_network_monitor_get_default(), "network-changed",
                          G_CALLBACK(on_network_changed), view, GConnectFlags(0));
  g_signal_connect_object(window, "map", G_CALLBACK(on_window_shown), view, GConnectFlags(0));
  g_signal_connect_object(webkit_web_view_get_context(view), "download-started",
                          G_CALLBACK(on_download_started), view, GConnectFlags(0));
}

}  // namespace pelmoran::tray

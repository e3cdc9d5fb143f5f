#include "shell/failed_load.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <memory>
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
// The worlds the page is asked in: the page's own scripts cannot change what they see.
constexpr char kLinksWorld[] = "pelmoran-links";
constexpr char kRunningWorld[] = "pelmoran-running";
// How long a refused page may take to say whether it links home; one that says nothing (its
// scripts hold its thread) leads nowhere we know of.
constexpr guint kLinksWithinMs = 5'000;
// The page runs once its document came whole and the scripts that hold its parsing back ran:
// the vault's app has then started. Its last image or font is no sign; its first bytes neither.
constexpr char kRunningScript[] =
    "if (document.readyState === 'loading') {"
    " await new Promise(function (ran) {"
    " document.addEventListener('DOMContentLoaded', ran, {once: true}); }); }"
    " return 1;";

// A word of this run's own, for the fragment of our pages' address.
std::string own_mark() {
  gchar* uuid = g_uuid_string_random();
  std::string mark = std::string("pelmoran-") + uuid;
  g_free(uuid);
  return mark;
}

// The engine's side of the view's loads: what `shell::VaultViewLoads` decides, done with the
// view and two timers.
struct Retry {
  Retry(std::string c, std::string p, std::function<bool()> r, WebKitWebView* v)
      : context(std::move(c)),
        page(std::move(p)),
        reload(std::move(r)),
        view(v),
        loads(clock, page, own_mark()) {}
  ~Retry() {
    if (try_timer != 0) g_source_remove(try_timer);
    if (bound_timer != 0) g_source_remove(bound_timer);
    drop_links_check();
    drop_running_watch();
  }
  Retry(const Retry&) = delete;
  Retry& operator=(const Retry&) = delete;

  void drop_links_check() {
    if (links_timer != 0) g_source_remove(std::exchange(links_timer, 0));
    if (links_check == nullptr) return;
    g_cancellable_cancel(links_check);
    g_clear_object(&links_check);
  }

  void drop_running_watch() {
    if (running_watch == nullptr) return;
    g_cancellable_cancel(running_watch);
    g_clear_object(&running_watch);
  }

  std::string context;
  std::string page;
  std::function<bool()> reload;
  WebKitWebView* view;
  SystemClock clock;
  shell::VaultViewLoads loads;
  guint try_timer = 0;
  guint bound_timer = 0;
  GCancellable* links_check = nullptr;    // the refused page is asked whether it leads home
  guint links_timer = 0;                  // its answer's bound
  GCancellable* running_watch = nullptr;  // the committed page is asked to say when it runs
};

// What the page said about load number `load` when it ran.
struct RunningWatch {
  Retry* retry;
  std::uint64_t load;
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
  if (retry.links_timer != 0) g_source_remove(std::exchange(retry.links_timer, 0));
  g_clear_object(&retry.links_check);
  apply(retry, retry.loads.on_links(leads_home));
}

void on_ran(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RunningWatch> watch(static_cast<RunningWatch*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  // A page that could not be asked (its document went, its process ended) has not run; the
  // bound, or the next load, says what it came to.
  const bool ran = value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) == 1;
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  if (cancelled) return;  // the view went, or another load came
  auto& retry = *watch->retry;
  g_clear_object(&retry.running_watch);
  if (ran) apply(retry, retry.loads.on_running(watch->load));
}

void watch_running(Retry& retry, std::uint64_t load) {
  retry.drop_running_watch();
  retry.running_watch = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(retry.view, kRunningScript, -1, nullptr,
                                                 kRunningWorld, nullptr, retry.running_watch,
                                                 on_ran, new RunningWatch{&retry, load});
}

gboolean on_links_overdue(gpointer data) {
  auto& retry = *static_cast<Retry*>(data);
  retry.links_timer = 0;  // removed by returning
  retry.drop_links_check();
  apply(retry, retry.loads.on_links(false));
  return G_SOURCE_REMOVE;
}

void ask_links(Retry& retry) {
  retry.drop_links_check();
  retry.links_timer = g_timeout_add(kLinksWithinMs, on_links_overdue, &retry);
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
  // Ours under its own address; loading it ends the load under way.
  const auto load_ours = [&](const std::string& page) {
    webkit_web_view_load_alternate_html(retry.view, page.c_str(),
                                        retry.loads.ours_address().c_str(), nullptr);
  };
  if (effects.ours == Ours::kNotAnswering) {
    load_ours(notice_page(kVaultNotAnsweringNotice));
  } else if (effects.ours == Ours::kRefused) {
    load_ours(notice_page(vault_refused_notice(effects.status), retry.page));
  } else if (effects.ours == Ours::kSentOn) {
    load_ours(notice_page(vault_sent_on_notice(effects.host), retry.page));
  } else if (effects.ours == Ours::kFile) {
    load_ours(notice_page(kVaultFileNotice, retry.page));
  } else if (effects.ours == Ours::kBlockFailed) {
    // No page of ours: nothing loads in the view while the block is not in force.
    show_view_notice(retry.view, block_failed_notice(effects.block_why));
  }
  if (effects.runs) show_view_page(retry.view);
  if (effects.ask_links) ask_links(retry);
  if (effects.watch_running) watch_running(retry, *effects.watch_running);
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

// The target of a load the page started itself (a link, a reload, a new address) is not what
// WebKit calls the view's address when the load starts: that is still the address being left,
// up to the answer. The request of the load's main resource, which follows the start, is.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                              WebKitURIRequest* request, gpointer) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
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
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* failing, GError* error,
                        gpointer) {
  auto& retry = *retry_of(view);
  bool handled = false;
  const auto effects = retry.loads.on_failed(cancelled(error), failing != nullptr ? failing : "",
                                             error != nullptr ? error->message : "", &handled);
  apply(retry, effects);
  return handled ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  auto& retry = *retry_of(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      retry.drop_links_check();
      retry.drop_running_watch();
      apply(retry, retry.loads.on_started());
      return;
    case WEBKIT_LOAD_REDIRECTED:
      on_redirected(view, retry);
      return;
    case WEBKIT_LOAD_COMMITTED: {
      // Where it committed says what it is, should its request not have told.
      if (const char* committed = webkit_web_view_get_uri(view)) {
        apply(retry, retry.loads.on_target(committed));
      }
      WebKitWebResource* main = webkit_web_view_get_main_resource(view);
      WebKitURIResponse* response =
          main != nullptr ? webkit_web_resource_get_response(main) : nullptr;
      const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
      apply(retry, retry.loads.on_committed(status));
      return;
    }
    case WEBKIT_LOAD_FINISHED:
      apply(retry, retry.loads.on_running(retry.loads.load_number()));
      return;
  }
}

// WebKit may say that a load became a download before or after it ends the load.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
  if (webkit_download_get_web_view(download) != view) return;
  auto& retry = *retry_of(view);
  apply(retry, retry.loads.on_download());
}

void load_page(WebKitWebView* view) {
  if (const Retry* retry = retry_of(view)) webkit_web_view_load_uri(view, retry->page.c_str());
}

// How long the view's caches may take to empty before the page is loaded all the same: a
// network process that does not answer must not leave a button that does nothing.
constexpr guint kCachesClearedWithinMs = 3'000;

// One click's load: the page once, at the caches' answer or their bound, whichever comes first.
struct Afresh {
  WebKitWebView* view;  // held
  guint timer = 0;
  bool loaded = false;
  bool answered = false;
};

void load_afresh_once(Afresh& afresh) {
  if (!std::exchange(afresh.loaded, true)) load_page(afresh.view);
}

// Both the answer and the bound are done with it.
void end_afresh(Afresh* afresh) {
  if (!afresh->answered || afresh->timer != 0) return;
  g_object_unref(afresh->view);
  delete afresh;
}

void on_caches_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  g_clear_error(&error);  // a cache that stays may answer again; the page is asked for all the same
  auto* afresh = static_cast<Afresh*>(data);
  afresh->answered = true;
  if (afresh->timer != 0) g_source_remove(std::exchange(afresh->timer, 0));
  load_afresh_once(*afresh);
  end_afresh(afresh);
}

gboolean on_caches_overdue(gpointer data) {
  auto* afresh = static_cast<Afresh*>(data);
  afresh->timer = 0;  // removed by returning
  load_afresh_once(*afresh);
  end_afresh(afresh);
  return G_SOURCE_REMOVE;
}

// The page from the vault itself: a refusal that WebKit kept (a 410 or a 404 may be kept with no
// word of the server's, and a request that asks for none is answered from it all the same) would
// only show again. The view's context serves the vault alone, so its caches are the vault's.
gboolean load_afresh(gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
  if (manager == nullptr) {
    load_page(view);
    return G_SOURCE_REMOVE;
  }
  auto* afresh = new Afresh{WEBKIT_WEB_VIEW(g_object_ref(view))};
  afresh->timer = g_timeout_add(kCachesClearedWithinMs, on_caches_overdue, afresh);
  webkit_website_data_manager_clear(
      manager,
      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                          WEBKIT_WEBSITE_DATA_DISK_CACHE),
      0, nullptr, on_caches_cleared, afresh);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string vault_refused_notice(unsigned status) {
  return "The vault did not show this page (HTTP " + std::to_string(status) + ").";
}

std::string vault_sent_on_notice(std::string_view host) {
  return "The vault sent this page on to " + std::string(host) +
         ", which this window does not open.";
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
  g_idle_add_full(G_PRIORITY_DEFAULT, load_afresh, g_object_ref(view), g_object_unref);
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

#include "shell/failed_load.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "shell/load_retry.hpp"
#include "shell/view_cover.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kRetryKey[] = "pelmoran-failed-load";

struct Retry {
  Retry(std::string c, std::string p, std::function<void()> r)
      : context(std::move(c)), page(std::move(p)), reload(std::move(r)) {}
  ~Retry() {
    if (timer != 0) g_source_remove(timer);
  }
  Retry(const Retry&) = delete;
  Retry& operator=(const Retry&) = delete;

  std::string context;
  std::string page;
  std::function<void()> reload;
  shell::LoadRetry rule;
  guint timer = 0;
  bool own_page_asked = false;  // our page was asked for: the next start is its own
  bool own_page = false;        // the load under way is our page
  bool load_failed = false;     // the load under way failed or was cancelled
  bool reported = false;        // this run of failures has its line

  void try_now() { reload(); }
};

Retry* retry_of(gpointer view) {
  return static_cast<Retry*>(g_object_get_data(G_OBJECT(view), kRetryKey));
}

std::int64_t now_ms() { return SystemClock().monotonic_ms(); }

gboolean on_due(gpointer data) {
  auto& retry = *static_cast<Retry*>(data);
  retry.timer = 0;
  if (retry.rule.on_due(now_ms())) retry.try_now();
  return G_SOURCE_REMOVE;
}

void on_chance(Retry* retry) {
  if (retry == nullptr) return;
  const auto due = retry->rule.on_chance(now_ms());
  if (!due) return;
  if (*due == 0) {
    retry->try_now();
    return;
  }
  if (retry->timer != 0) g_source_remove(retry->timer);
  retry->timer = g_timeout_add(static_cast<guint>(*due), on_due, retry);
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer view) {
  if (available) on_chance(retry_of(view));
}

void on_window_shown(GtkWidget*, gpointer view) { on_chance(retry_of(view)); }

// Our own cancels: a load replaced by another (a lock's reload, a retry over a lock's), or one
// that a guard refused.
bool cancelled(const GError* error) {
  return error == nullptr ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  auto& retry = *retry_of(view);
  retry.load_failed = true;
  // Our page failing is left to the web process's watch: trying it again could only loop.
  if (retry.own_page || cancelled(error) || uri == nullptr || retry.page != uri) return FALSE;
  const std::int64_t delay = retry.rule.on_failed(now_ms());
  if (retry.timer != 0) g_source_remove(retry.timer);
  retry.timer = g_timeout_add(static_cast<guint>(delay), on_due, &retry);
  if (!std::exchange(retry.reported, true)) {
    diag::report(retry.context, std::string("the vault page did not load (") + error->message +
                                    "); it is loaded again by itself");
  }
  retry.own_page_asked = true;
  webkit_web_view_load_alternate_html(view, notice_page(kVaultNotAnsweringNotice).c_str(), uri,
                                      nullptr);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  auto& retry = *retry_of(view);
  if (event == WEBKIT_LOAD_STARTED) {
    retry.own_page = std::exchange(retry.own_page_asked, false);
    retry.load_failed = false;
    if (!retry.own_page) retry.rule.on_other_load();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || retry.own_page || retry.load_failed) return;
  retry.rule.on_loaded();
  retry.reported = false;
  if (retry.timer != 0) g_source_remove(std::exchange(retry.timer, 0));
}

}  // namespace

void retry_failed_loads(GtkWindow* window, WebKitWebView* view, std::string_view context,
                        std::string_view page, std::function<void()> reload) {
  g_object_set_data_full(G_OBJECT(view), kRetryKey,
                         new Retry(std::string(context), std::string(page), std::move(reload)),
                         [](gpointer data) { delete static_cast<Retry*>(data); });
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Both end with the view.
  g_signal_connect_object(g_network_monitor_get_default(), "network-changed",
                          G_CALLBACK(on_network_changed), view, GConnectFlags(0));
  g_signal_connect_object(window, "map", G_CALLBACK(on_window_shown), view, GConnectFlags(0));
}

}  // namespace pelmoran::tray

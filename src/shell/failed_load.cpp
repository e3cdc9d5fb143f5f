#include "shell/failed_load.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "shell/load_retry.hpp"
#include "shell/view_cover.hpp"

namespace pelmoran::tray {
namespace {

constexpr char kRetryKey[] = "pelmoran-failed-load";
// A load of the page with no answer by then is stopped and counts as failed: a vault that takes
// the connection and never answers would otherwise leave an empty window for minutes. WebKit
// sees an answer only with the first bytes of its body, which a slow vault may send later: each
// try cut at its bound gives the next one twice as long, up to a minute, so that such a vault
// still loads instead of being cut at the same bound for ever.
constexpr guint kAnswerWithinSeconds = 15;
constexpr guint kAnswerWithinMostSeconds = 60;
// Another page of the vault keeps the page it left shown while it waits, but WebKit holds back
// that page's own requests meanwhile: a page that never answers would freeze it for minutes.
constexpr guint kOtherPageWithinSeconds = 60;

struct Retry {
  Retry(std::string c, std::string p, std::function<void()> r)
      : context(std::move(c)), page(std::move(p)), reload(std::move(r)), load(page) {}
  ~Retry() {
    if (timer != 0) g_source_remove(timer);
    if (answer_timer != 0) g_source_remove(answer_timer);
    if (other_timer != 0) g_source_remove(other_timer);
    if (links_check != nullptr) g_cancellable_cancel(links_check);
    g_clear_object(&links_check);
  }
  Retry(const Retry&) = delete;
  Retry& operator=(const Retry&) = delete;

  std::string context;
  std::string page;
  std::function<void()> reload;
  shell::LoadRetry rule;
  shell::TopFrameLoad load;
  guint timer = 0;
  guint answer_timer = 0;                      // a load of the page waits for its answer
  guint other_timer = 0;                       // a load of another page waits for its answer
  guint answer_within = kAnswerWithinSeconds;  // how long, in seconds
  WebKitWebView* view = nullptr;
  bool own_page_asked = false;   // our page was asked for: the next start is its own
  bool load_failed = false;      // the load under way failed or was cancelled
  bool shows_no_page = true;     // what the view shows is ours, or nothing yet
  bool became_download = false;  // the load under way was handed to a download
  bool try_after_stop = false;   // the try due follows a stopped load, not a failed one
  bool reported = false;         // this run of failures has its line
  unsigned refused_status = 0;   // another page was refused: whether it leads anywhere is asked
  GCancellable* links_check = nullptr;  // that question, while it is under way

  void try_now() { reload(); }

  void stop_waiting_for_answer() {
    if (answer_timer != 0) g_source_remove(std::exchange(answer_timer, 0));
    if (other_timer != 0) g_source_remove(std::exchange(other_timer, 0));
  }
  void wait_for_answer();
  void wait_for_other_page();
  void on_target(const char* target) {
    if (target == nullptr) return;
    if (load.on_target(target)) {
      wait_for_answer();
    } else if (load.other_page() && other_timer == 0) {
      wait_for_other_page();
    }
  }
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
// that a guard refused; and what WebKit itself shows no error page for.
bool cancelled(const GError* error) {
  return error == nullptr ||
         g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// A try of the page after the back-off, and the run's line when `why` is given.
void try_later(Retry& retry, const std::optional<std::string>& why) {
  retry.stop_waiting_for_answer();
  const std::int64_t delay = retry.rule.on_failed(now_ms());
  if (retry.timer != 0) g_source_remove(retry.timer);
  retry.timer = g_timeout_add(static_cast<guint>(delay), on_due, &retry);
  if (why && !std::exchange(retry.reported, true)) {
    diag::report(retry.context,
                 "the vault page did not load (" + *why + "); it is loaded again by itself");
  }
}

// Our page in the place of the one that did not load, under the page's address, and a try of
// the page after the back-off. Loading ours ends the load under way.
void fail(WebKitWebView* view, Retry& retry, const std::string& why) {
  try_later(retry, why);
  retry.try_after_stop = false;
  retry.own_page_asked = true;
  webkit_web_view_load_alternate_html(view, notice_page(kVaultNotAnsweringNotice).c_str(),
                                      retry.page.c_str(), nullptr);
}

// Our page in the place of one that the server refused, with the line and a button back to the
// page: trying again by itself would only be refused again, and a proxy's page has no way back.
void refuse(WebKitWebView* view, Retry& retry, unsigned status) {
  retry.stop_waiting_for_answer();
  retry.rule.on_other_load();
  if (retry.timer != 0) g_source_remove(std::exchange(retry.timer, 0));
  const std::string why = "HTTP " + std::to_string(status);
  diag::report(retry.context, "the vault page did not load (" + why +
                                  "); it is loaded again from the window's button");
  retry.reported = false;
  retry.try_after_stop = false;
  retry.own_page_asked = true;
  webkit_web_view_load_alternate_html(view,
                                      notice_page(vault_refused_notice(status), retry.page).c_str(),
                                      retry.page.c_str(), nullptr);
}

gboolean on_answer_overdue(gpointer data) {
  auto& retry = *static_cast<Retry*>(data);
  retry.answer_timer = 0;  // removed by returning
  const guint waited = retry.answer_within;
  retry.answer_within = std::min(waited * 2, kAnswerWithinMostSeconds);
  fail(retry.view, retry, "no answer within " + std::to_string(waited) + " s");
  return G_SOURCE_REMOVE;
}

void Retry::wait_for_answer() {
  stop_waiting_for_answer();
  answer_timer = g_timeout_add_seconds(answer_within, on_answer_overdue, this);
}

// Stopping the load gives the page it left its requests back; it stays, and the line says why
// nothing came.
gboolean on_other_page_overdue(gpointer data) {
  auto& retry = *static_cast<Retry*>(data);
  retry.other_timer = 0;  // removed by returning
  diag::report(retry.context, "a vault page did not answer within " +
                                  std::to_string(kOtherPageWithinSeconds) +
                                  " s; its load was stopped");
  show_view_line(retry.view, kOtherPageOverdueLine);
  // This also fails the requests of the page it left that are already on their way: WebKit has
  // no call that cancels only the pending navigation. The page meets them as failed requests,
  // as on a dropped connection, which it can recover from; held back, they never come.
  webkit_web_view_stop_loading(retry.view);
  return G_SOURCE_REMOVE;
}

void Retry::wait_for_other_page() {
  stop_waiting_for_answer();
  other_timer = g_timeout_add_seconds(kOtherPageWithinSeconds, on_other_page_overdue, this);
}

// The target of a load the page started itself (a link, a reload, a new address) is not what
// WebKit calls the view's address when the load starts: that is still the address being left,
// up to the answer. The request of the load's main resource, which follows the start, is.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                              WebKitURIRequest* request, gpointer) {
  if (resource == webkit_web_view_get_main_resource(view)) {
    retry_of(view)->on_target(webkit_uri_request_get_uri(request));
  }
}

// A load redirected to the page is one of the page from then on. The view's address is the
// redirect's target by now; the main resource learns of it from the network process, which
// may tell it only later, so its address may still be the one redirected from.
void on_redirected(WebKitWebView* view, Retry& retry) {
  retry.on_target(webkit_web_view_get_uri(view));
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  if (main != nullptr) retry.on_target(webkit_web_resource_get_uri(main));
}

// Any load of the top frame that fails would end on WebKit's error page, which runs nothing and
// has no way back with the browser's keys off (a server's redirect that a guard stopped, the
// network gone under a page of the vault): ours shows instead, and the page is loaded again.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  auto& retry = *retry_of(view);
  retry.load_failed = true;
  retry.stop_waiting_for_answer();
  // Our page failing is left to the web process's watch: trying it again could only loop.
  if (retry.load.own() || uri == nullptr) return FALSE;
  if (cancelled(error)) {
    // Stopped with no vault page to stay on (the first load, or a try from our page that a
    // guard stopped: a proxy sending the page to another site's login): still a try is due, or
    // the window would stay empty, or say it tries again and never do. A load that took its
    // place meanwhile makes the try needless, and it is dropped; so no line is written, since
    // a cancel cannot tell the two apart.
    // A load handed to a download (the vault answering its page as a file) is not tried again:
    // each try would be one more download.
    if (retry.shows_no_page && !retry.became_download && !retry.rule.failed()) {
      try_later(retry, std::nullopt);
      retry.try_after_stop = true;
    }
    return FALSE;
  }
  fail(view, retry, error->message);
  return TRUE;
}

// The answer to a load of the top frame: an error of the server that passes (a reverse proxy
// whose vault has not started yet, or that sheds load) is a failure like no answer at all, though
// WebKit counts it a finished load. For a page of the vault other than the app's it is too: a
// proxy's error page has no way back. Any other error of the page is refused; of another page,
// only once it turns out to lead nowhere: a vault's own "not found" page may link back.
void on_answered(WebKitWebView* view, Retry& retry) {
  retry.stop_waiting_for_answer();
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = main != nullptr ? webkit_web_resource_get_response(main) : nullptr;
  const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  switch (retry.load.answer(status)) {
    case shell::Answer::kShown:
      return;
    case shell::Answer::kTryAgain:
      retry.load_failed = true;
      fail(view, retry, "HTTP " + std::to_string(status));
      return;
    case shell::Answer::kRefused:
      if (retry.load.page_load()) {
        retry.load_failed = true;
        refuse(view, retry, status);
      } else {
        retry.refused_status = status;
      }
      return;
  }
}

void on_links_counted(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  // A page that cannot be asked leads nowhere we know of.
  const bool leads_on =
      value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  if (cancelled) return;  // the view went, or another load came
  auto& retry = *static_cast<Retry*>(data);
  g_clear_object(&retry.links_check);
  const unsigned status = std::exchange(retry.refused_status, 0);
  if (!leads_on && status != 0) refuse(WEBKIT_WEB_VIEW(source), retry, status);
}

void count_links(WebKitWebView* view, Retry& retry) {
  retry.links_check = g_cancellable_new();
  static constexpr char kCount[] = "document.links.length";
  webkit_web_view_evaluate_javascript(view, kCount, -1, nullptr, nullptr, retry.links_check,
                                      on_links_counted, &retry);
}

void drop_links_check(Retry& retry) {
  retry.refused_status = 0;
  if (retry.links_check == nullptr) return;
  g_cancellable_cancel(retry.links_check);
  g_clear_object(&retry.links_check);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  auto& retry = *retry_of(view);
  if (event == WEBKIT_LOAD_STARTED) {
    // What it is known once its main resource is asked for.
    retry.load.on_started(std::exchange(retry.own_page_asked, false));
    retry.load_failed = false;
    retry.became_download = false;
    retry.try_after_stop = false;
    retry.stop_waiting_for_answer();
    drop_links_check(retry);
    if (!retry.load.own()) retry.rule.on_other_load();
    return;
  }
  if (event == WEBKIT_LOAD_REDIRECTED) {
    on_redirected(view, retry);
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    retry.shows_no_page = retry.load.own();
    on_answered(view, retry);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || retry.load.own() || retry.load_failed) return;
  if (retry.refused_status != 0) count_links(view, retry);
  retry.rule.on_loaded();
  retry.answer_within = kAnswerWithinSeconds;
  retry.reported = false;
  if (retry.timer != 0) g_source_remove(std::exchange(retry.timer, 0));
}

// WebKit may say that a load became a download before or after it ends the load: after, the
// try that the stop brought is dropped.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
  if (webkit_download_get_web_view(download) != view) return;
  auto& retry = *retry_of(view);
  retry.became_download = true;
  if (!std::exchange(retry.try_after_stop, false)) return;
  retry.rule.on_other_load();
  if (retry.timer != 0) g_source_remove(std::exchange(retry.timer, 0));
}

}  // namespace

std::string vault_refused_notice(unsigned status) {
  return "The vault did not show this page (HTTP " + std::to_string(status) + ").";
}

void retry_failed_loads(GtkWindow* window, WebKitWebView* view, std::string_view context,
                        std::string_view page, std::function<void()> reload) {
  auto* retry = new Retry(std::string(context), std::string(page), std::move(reload));
  retry->view = view;  // the retry goes with the view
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

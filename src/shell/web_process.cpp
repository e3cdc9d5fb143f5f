#include "shell/web_process.hpp"

#include <string>
#include <utility>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "shell/view_cover.hpp"
#include "shell/web_process_ends.hpp"

namespace pelmoran::tray {
namespace {

struct Watch {
  std::string context;
  std::function<void()> reload;
  std::string failure_notice;
  shell::WebProcessEnds ends;
  // The load-failure state was asked for and its load has not started: the next start is its own.
  bool failure_load_pending = false;
};

const char* describe(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "its web process crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "its web process exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      break;
  }
  return "its web process ended";
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The app's own end of a stalled page reloads it itself.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& watch = *static_cast<Watch*>(data);
  const auto next = watch.ends.on_end(SystemClock().monotonic_ms());
  const bool reload = next == shell::WebProcessEnds::Next::kReload;
  diag::report(watch.context, std::string(describe(reason)) +
                                  (reload ? "; the page is loaded again"
                                          : "; it keeps ending, so the page is not loaded again"));
  // A load asked for before this end never started in the process that ended.
  watch.failure_load_pending = false;
  if (reload) {
    watch.reload();
    return;
  }
  // The failure state's own process ended: a page of it would need one more process, which may
  // end as quickly; the window says it without one.
  if (next == shell::WebProcessEnds::Next::kLeaveAsIs) {
    show_view_notice(view, watch.failure_notice);
    return;
  }
  // Not a load of anything the page had: nothing of the page runs.
  watch.failure_load_pending = true;
  const char* uri = webkit_web_view_get_uri(view);
  webkit_web_view_load_alternate_html(view, notice_page(watch.failure_notice).c_str(),
                                      uri != nullptr ? uri : "about:blank", nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  auto& watch = *static_cast<Watch*>(data);
  if (std::exchange(watch.failure_load_pending, false)) return;
  watch.ends.on_other_load();
}

}  // namespace

void reload_after_web_process_end(WebKitWebView* view, std::string_view context,
                                  std::function<void()> reload, std::string_view failure_notice) {
  auto* watch = new Watch{std::string(context), std::move(reload), std::string(failure_notice), {}};
  // Both handlers stay for the view's life; the watch goes with the view.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), watch);
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_terminated), watch,
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
}

}  // namespace pelmoran::tray

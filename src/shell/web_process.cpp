#include "shell/web_process.hpp"

#include <string>
#include <utility>

#include "clock/clock.hpp"
#include "diag/diag.hpp"
#include "shell/web_process_ends.hpp"

namespace pelmoran::tray {
namespace {

struct Watch {
  std::string context;
  std::function<void()> reload;
  std::string failure_html;
  shell::WebProcessEnds ends;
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
  if (reload) {
    watch.reload();
    return;
  }
  // Not a load of anything the page had: the old picture goes, nothing of the page runs.
  const char* uri = webkit_web_view_get_uri(view);
  webkit_web_view_load_alternate_html(view, watch.failure_html.c_str(),
                                      uri != nullptr ? uri : "about:blank", nullptr);
}

}  // namespace

void reload_after_web_process_end(WebKitWebView* view, std::string_view context,
                                  std::function<void()> reload, std::string_view failure_html) {
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_terminated),
      new Watch{std::string(context), std::move(reload), std::string(failure_html), {}},
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
}

}  // namespace pelmoran::tray

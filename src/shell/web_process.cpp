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

// WebKit keeps the ended process's last frame and paints it whenever the view is drawn, until the
// next process's own frames replace it (seconds after its page has loaded, on a busy machine); the
// view lets go of it only when it is unrealized, which taking it out of its window and back does
// the way any move of a view between windows does.
void drop_last_picture(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (!gtk_widget_get_realized(widget) || !GTK_IS_CONTAINER(parent)) return;
  const bool focused = gtk_widget_is_focus(widget);
  g_object_ref(widget);
  gtk_container_remove(GTK_CONTAINER(parent), widget);
  gtk_container_add(GTK_CONTAINER(parent), widget);
  g_object_unref(widget);
  if (focused) gtk_widget_grab_focus(widget);
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The page's last picture (a revealed password, say) stays on screen until a new page paints
  // over it, which may be seconds away or never: it goes at once, whatever ended the process (a
  // stalled page ended by the lock included), and the view comes back with the next page loaded.
  gtk_widget_set_opacity(GTK_WIDGET(view), 0.0);
  drop_last_picture(view);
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
  if (next == shell::WebProcessEnds::Next::kLeaveAsIs) return;
  // Not a load of anything the page had: the old picture goes, nothing of the page runs.
  watch.failure_load_pending = true;
  const char* uri = webkit_web_view_get_uri(view);
  webkit_web_view_load_alternate_html(view, watch.failure_html.c_str(),
                                      uri != nullptr ? uri : "about:blank", nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_set_opacity(GTK_WIDGET(view), 1.0);
  if (event != WEBKIT_LOAD_STARTED) return;
  auto& watch = *static_cast<Watch*>(data);
  if (std::exchange(watch.failure_load_pending, false)) return;
  watch.ends.on_other_load();
}

}  // namespace

void reload_after_web_process_end(WebKitWebView* view, std::string_view context,
                                  std::function<void()> reload, std::string_view failure_html) {
  auto* watch = new Watch{std::string(context), std::move(reload), std::string(failure_html), {}};
  // Both handlers stay for the view's life; the watch goes with the view.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), watch);
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_terminated), watch,
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
}

}  // namespace pelmoran::tray

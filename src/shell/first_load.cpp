/*
 * Runs a callback once, when a web view's first load reports finished or when a time limit passes,
 * whichever comes first. A heap `LoadWaiter` holds the callback, a weak reference to the view, the
 * signal handler and the timer. `finish` undoes whichever of these is still live, frees the waiter
 * and then runs the callback. Without a web view, the limit drops to zero.
 */
#include "shell/first_load.hpp"

#include <webkit2/webkit2.h>

#include <utility>

namespace pelmoran::tray {
namespace {

// Whichever of the load's end and the time limit comes first runs the work; the other is undone.
struct LoadWaiter {
  std::function<void()> then;
  // Weak, so a view destroyed first leaves `finish` with no handler to disconnect.
  GWeakRef view;
  gulong handler = 0;
  guint timer = 0;
};

void finish(LoadWaiter* waiter) {
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&waiter->view))) {
    g_signal_handler_disconnect(view, waiter->handler);
    g_object_unref(view);
  }
  g_weak_ref_clear(&waiter->view);
  if (waiter->timer != 0) g_source_remove(waiter->timer);
  // Moved out before the delete, so `then` runs after the waiter is freed and the waiter's own
  // state cannot be reached from it.
  auto then = std::move(waiter->then);
  delete waiter;
  then();
}

void on_first_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) finish(static_cast<LoadWaiter*>(data));
}

gboolean on_load_wait_over(gpointer data) {
  auto* waiter = static_cast<LoadWaiter*>(data);
  // Zeroed so that `finish` does not remove the source that is already ending by returning.
  waiter->timer = 0;  // removed by returning
  finish(waiter);
  return G_SOURCE_REMOVE;
}

}  // namespace

void after_first_load(GtkWidget* view, std::chrono::milliseconds limit,
                      std::function<void()> then) {
  auto* waiter = new LoadWaiter{std::move(then), {}, 0, 0};
  g_weak_ref_init(&waiter->view, nullptr);
  if (view != nullptr && WEBKIT_IS_WEB_VIEW(view)) {
    g_weak_ref_set(&waiter->view, view);
    waiter->handler =
        g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), waiter);
  } else {
    // With nothing to wait for, the timer fires on the loop's next turn.
    limit = std::chrono::milliseconds(0);
  }
  waiter->timer = g_timeout_add(static_cast<guint>(limit.count()), on_load_wait_over, waiter);
}

}  // namespace pelmoran::tray

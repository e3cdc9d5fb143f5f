#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace pelmoran::tray {

// Runs `then` once, on the main thread, when the view's first load has finished or failed, or once
// `limit` has passed, whichever comes first; soon for null or a widget that is not a web view.
// Main thread only.
void after_first_load(GtkWidget* view, std::chrono::milliseconds limit, std::function<void()> then);

}  // namespace pelmoran::tray

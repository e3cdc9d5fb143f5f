#pragma once

#include <gtk/gtk.h>

namespace pelmoran::tray {

// Records the newest vault window, for the prompts that must come to the front with it. Main
// thread.
void set_vault_window_handle(GtkWindow* window);

// The newest vault window, or null once it is gone: a weak reference, never a stale pointer.
// Main thread only: the pointer is good while the main thread does not return to its loop.
GtkWindow* vault_window_handle();

}  // namespace pelmoran::tray

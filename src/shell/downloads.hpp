#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pelmoran::tray {

// Downloads of the vault view go through the native "Save as" dialog, one at a time. One whose
// network process ends is dropped: its dialog closes, its files go, and one line says so.
void watch_downloads(GtkWindow* window, WebKitWebView* view);

// Cancels every download of the vault view: open save dialogs close, waiting downloads are
// cancelled, and running ones too, which removes what they wrote. One that is complete and
// taking its name (flushed and renamed off the main thread) is left to end: waiting for it would
// hold up the lock. Main thread.
void cancel_vault_downloads();

}  // namespace pelmoran::tray

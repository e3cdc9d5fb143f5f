#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pelmoran::tray {

// Downloads of the vault view go through the native "Save as" dialog, one at a time.
void watch_downloads(GtkWindow* window, WebKitWebView* view);

}  // namespace pelmoran::tray

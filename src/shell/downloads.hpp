#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <vector>

namespace pelmoran::tray {

// How long a running download may get no data before it is ended.
inline constexpr std::chrono::seconds kDownloadStallBound{60};

// Downloads of the vault view go through the native "Save as" dialog, one at a time. One whose
// network process ends is dropped: its dialog closes, its files go, and one line says so. One that
// gets no data for `stall_bound` is ended and said, its name free again.
void watch_downloads(GtkWindow* window, WebKitWebView* view,
                     std::chrono::milliseconds stall_bound = kDownloadStallBound);

// Cancels every download of the vault view: open save dialogs close, waiting downloads are
// cancelled, and running ones too, which removes what they wrote. One that is complete and
// taking its name (flushed and renamed off the main thread) is left to end: waiting for it would
// hold up the lock. Main thread.
void cancel_vault_downloads();

// Waits up to `bound` for finished downloads still being flushed and named off the main thread,
// so that the app's exit does not leave a complete download under a hidden name. A line for each
// one left, naming its file and where it is kept; none when all took their names. Any thread.
std::vector<std::string> await_finishing_downloads(std::chrono::milliseconds bound);

}  // namespace pelmoran::tray

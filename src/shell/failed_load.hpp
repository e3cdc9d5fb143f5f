#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace pelmoran::tray {

// What the vault window says while its page did not load.
inline constexpr std::string_view kVaultNotAnsweringNotice =
    "The vault did not answer.\nPelmoran tries again by itself.";

// A load of `page` in `view` that fails (the vault did not answer: no network yet at login, the
// server down, WebKit's network process ended during it), that the server answers with an error
// of its own (5xx: a reverse proxy whose vault has not started), or that gets no answer within
// 15 s (twice as long after each try so cut, up to a minute), and any other load of the top frame that fails (a server's redirect that a guard
// stopped), shows a page of ours saying `kVaultNotAnsweringNotice` in place of WebKit's error
// page, writes one diagnostics line under `context` for a run of failures, and then `reload`s
// the page by itself: after a back-off (2 s, doubling with each failure in a row, up to 30 s),
// and at once when the network comes back or `window` is shown. A load cancelled by another or
// refused by a guard is no failure (a download's navigation too): the page it started from
// stays. Main thread only; the watch goes with the view.
void retry_failed_loads(GtkWindow* window, WebKitWebView* view, std::string_view context,
                        std::string_view page, std::function<void()> reload);

}  // namespace pelmoran::tray

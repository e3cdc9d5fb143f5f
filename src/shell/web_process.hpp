#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace pelmoran::tray {

// When the view's web process ends and the end was not the app's own request (a crash, the
// out-of-memory killer, a kill): one diagnostics line under `context` with WebKit's reason, then
// `reload`; when the process keeps ending, the load-failure state, a page saying
// `failure_notice`, once, instead of a reload that would only loop, and nothing more until another
// load: should that page's own process end too, the window says `failure_notice` itself. The
// ended page's picture is not this watch's: the view's cover takes it away. Main thread only.
void reload_after_web_process_end(WebKitWebView* view, std::string_view context,
                                  std::function<void()> reload, std::string_view failure_notice);

// The load-failure states of the two windows, a paragraph a line.
inline constexpr std::string_view kVaultFailedNotice =
    "The vault page stopped working several times in a row and was not loaded again.\n"
    "It loads again at the next lock: choose \"Lock now\" in the menu.";
inline constexpr std::string_view kSetupFailedNotice =
    "This page stopped working several times in a row and was not loaded again.\n"
    "Close this window and open it again from the menu.";

}  // namespace pelmoran::tray

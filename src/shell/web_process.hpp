#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace pelmoran::tray {

// When the view's web process ends, the view keeps the last picture of its page and answers
// nothing: whatever ended it, the picture goes until a page has loaded again. When the end was not
// the app's own request (a crash, the out-of-memory killer, a kill): one diagnostics line under
// `context` with WebKit's reason, then `reload`; when the process keeps ending, the load-failure
// state, `failure_html`, once, instead of a reload that would only loop, and nothing more until
// another load. Main thread only.
void reload_after_web_process_end(WebKitWebView* view, std::string_view context,
                                  std::function<void()> reload, std::string_view failure_html);

// The load-failure states of the two windows.
inline constexpr std::string_view kVaultFailedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmoran</title></head><body>"
    "<p>The vault page stopped working several times in a row and was not loaded again.</p>"
    "<p>It loads again at the next lock: choose \"Lock now\" in the menu.</p></body></html>";
inline constexpr std::string_view kSetupFailedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmoran</title></head><body>"
    "<p>This page stopped working several times in a row and was not loaded again.</p>"
    "<p>Close this window and open it again from the menu.</p></body></html>";

}  // namespace pelmoran::tray

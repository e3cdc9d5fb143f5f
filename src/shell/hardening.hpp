#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace pelmoran::tray {

inline constexpr char kUserAgentMarker[] = "PelmoranDesktop/";

// The user agent with our token appended once.
std::string user_agent_with_token(std::string_view current);

// Called whenever a navigation to exactly the app URL starts (a reload has started).
void set_app_navigation_hook(std::function<void()> hook);

// Installs every guard of the vault view before anything loads: the certificate guard, the
// navigation and frame guard, the permission guard, the download handler, the context-menu
// filter, then the settings. False when a guard could not be installed: the caller must not load
// the vault then.
bool harden_vault_webview(GtkWindow* window, WebKitWebView* view, const url::Url& vault_url);

// The newest vault window, or null once it is gone: a weak reference, never a stale pointer.
// Main thread only: the pointer is good while the main thread does not return to its loop.
GtkWindow* vault_window_handle();

}  // namespace pelmoran::tray

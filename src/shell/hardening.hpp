#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "url/url.hpp"

namespace pelmoran::tray {

inline constexpr char kUserAgentMarker[] = "PelmoranDesktop/";

// The user agent with our token appended once.
std::string user_agent_with_token(std::string_view current);

// Installs every guard of the vault view before anything loads: the certificate guard, the
// navigation and frame guard, the permission guard, the download handler, the context-menu
// filter, then the settings. False when a guard could not be installed: the caller must not load
// the vault then.
bool harden_vault_webview(GtkWindow* window, WebKitWebView* view, const url::Url& vault_url);

}  // namespace pelmoran::tray

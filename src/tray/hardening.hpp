#pragma once

#include <webkit2/webkit2.h>

#include "url/url.hpp"

namespace pelmoran::tray {

inline constexpr char kUserAgentMarker[] = "PelmoranDesktop/";

// The user agent with our token appended once.
std::string user_agent_with_token(std::string_view current);

// The one-time set-up of a new vault view.
void harden_vault_webview(WebKitWebView* view, const url::Url& vault_url);

}  // namespace pelmoran::tray

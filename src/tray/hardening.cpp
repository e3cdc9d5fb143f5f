/*
 * Adds the program's marker and version to each new vault view's user agent, using the view's
 * current agent as the base.
 */
#include "tray/hardening.hpp"

#include <string>

#include "shell/identity.hpp"

namespace pelmoran::tray {

std::string user_agent_with_token(std::string_view current) {
  // An agent that already contains the marker comes back unchanged, so the token is added only
  // once.
  if (current.find(kUserAgentMarker) != std::string_view::npos) return std::string(current);
  return std::string(current) + ' ' + kUserAgentMarker + std::string(shell::kVersion);
}

void harden_vault_webview(WebKitWebView* view, const url::Url&) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const char* current = webkit_settings_get_user_agent(settings);
  // A null agent from WebKit is treated as empty.
  webkit_settings_set_user_agent(settings,
                                 user_agent_with_token(current != nullptr ? current : "").c_str());
}

}  // namespace pelmoran::tray

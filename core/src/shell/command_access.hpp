#pragma once

#include <string_view>

// Who may call a host command: only the compiled-in setup page, in window "setup". The vault
// window never gets a command channel at all; this is the check of the one that exists.
namespace pelmoran::shell {

inline constexpr std::string_view kSetupPageOrigin = "pelmoran://localhost/";
inline constexpr std::string_view kSetVaultAddress = "set_vault_address";

// `view_uri` is what the calling view shows now, as the engine reports it, never what the page
// says about itself; `window_label` the label of the window that holds the view.
constexpr bool command_allowed(std::string_view view_uri, std::string_view window_label) {
  return window_label == "setup" && view_uri.starts_with(kSetupPageOrigin);
}

}  // namespace pelmoran::shell

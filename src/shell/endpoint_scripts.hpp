#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "url/url.hpp"

// The endpoint's two user scripts, each a file of its own carried in the program, called with the
// app's settings: the fetch shim of the page's own world and the bridge of the isolated world,
// whose message handler the page cannot reach.
namespace pelmoran::tray {

// The bridge's own script world: the page, and every frame of another origin, cannot reach the
// message handler that lives there. The app's lock script runs there too.
inline constexpr char kEndpointWorld[] = "pelmoran-endpoint";
// The name of the bridge's message handler.
inline constexpr char kEndpointHandler[] = "pelmoranEndpoint";

// The two scripts for a vault origin, ready to run.
std::string endpoint_shim_script(std::string_view vault_origin);
std::string endpoint_bridge_script(std::string_view vault_origin);

// Adds both scripts for the vault at `vault_url` (whose origin is `vault_origin`) to `content`,
// each in its world at document start of the top frame, and registers the bridge's message
// handler in the bridge's world. Connect the handler's signal first.
void install_endpoint_scripts(WebKitUserContentManager* content, const url::Url& vault_url,
                              std::string_view vault_origin);

}  // namespace pelmoran::tray

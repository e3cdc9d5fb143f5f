#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "url/url.hpp"

// The desktop endpoint in the vault view. WebKit cannot answer a request to a remote origin
// in-process, so the page's fetch of the endpoint is served by a script in the page's top frame
// that hands the request to an isolated script world, whose message reaches the host; the host
// takes the origin from the view itself, never from the page. Everything else under the
// endpoint's folder is blocked by the engine, so that no route reaches the network.
namespace pelmoran::tray {

// What the endpoint's diagnostics name.
inline constexpr char kEndpointStep[] = "PIN store";

// The content-blocking rules: every URL whose path a server could decode to something under
// "/app/__desktop/" (see quick::folder_block_patterns); none when they cannot be built.
std::optional<std::string> endpoint_block_rules();

// Installs the endpoint and the engine's block on the vault view (main thread). `load` runs on
// the main thread once the block is in force, and never when it could not be put in place: the
// vault must not load without it.
void install_desktop_endpoint(WebKitWebView* view, const url::Url& vault_url,
                              std::function<void(WebKitWebView*)> load);

// Starts compiling the engine's block, so that it is ready by the time the vault view is built;
// install_desktop_endpoint starts it when nothing did.
void prepare_endpoint_block();

// Whether the engine's block is in force on this view.
bool desktop_endpoint_ready(WebKitWebView* view);

// Loads `uri` in the vault view, but only once the block is in force there; false, with nothing
// asked of the engine, before that. The view's own first load comes with the block, and it is a
// fresh, locked page anyway.
bool load_in_vault_view(WebKitWebView* view, const std::string& uri);

}  // namespace pelmoran::tray

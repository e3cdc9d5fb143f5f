#pragma once

#include <webkit2/webkit2.h>

#include <functional>

// The block is part of the endpoint: whoever installs the endpoint also asks whether the block is
// in force before loading anything in the view.
#include "shell/endpoint_block.hpp"
#include "url/url.hpp"

// The desktop endpoint in the vault view. WebKit cannot answer a request to a remote origin
// in-process, so the page's fetch of the endpoint is served by a script in the page's top frame
// that hands the request to an isolated script world, whose message reaches the host; the host
// takes the origin from the view itself, never from the page. Everything else under the
// endpoint's folder is blocked by the engine, so that no route reaches the network.
namespace pelmoran::tray {

// The context of the diagnostics lines of the vault view's set-up step that puts the endpoint in
// place (its handler, its scripts and the engine's block): that step's fixed label.
inline constexpr char kEndpointSetupLabel[] = "PIN store";

// Installs the endpoint and the engine's block on the vault view (main thread). `load` runs on
// the main thread once the block is in force, and never when it could not be put in place: the
// vault must not load without it.
void install_desktop_endpoint(WebKitWebView* view, const url::Url& vault_url,
                              std::function<void(WebKitWebView*)> load);

}  // namespace pelmoran::tray

#pragma once

#include <webkit2/webkit2.h>

#include <functional>

// The engine's block of the endpoint's folder, compiled into the engine's filter store once per
// start (main thread only).
namespace pelmoran::tray {

// Runs `load` on `view` once the block is in force there: at once when it is compiled, otherwise
// when its compile ends; never when the compile fails or the view is gone by then.
void load_once_blocked(WebKitWebView* view, std::function<void(WebKitWebView*)> load);

}  // namespace pelmoran::tray

#pragma once

#include <webkit2/webkit2.h>

// The "pelmoran" scheme, which serves the compiled-in setup page on pelmoran://localhost/.
namespace pelmoran::tray {

struct AppContext;

// Registers the scheme on `web_context`, serving the files of `app_context` under its policy.
// `app_context` must outlive the web context.
void register_setup_scheme(WebKitWebContext* web_context, const AppContext* app_context);

}  // namespace pelmoran::tray

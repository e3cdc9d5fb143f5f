#pragma once

#include <webkit2/webkit2.h>

// The web contexts of the two windows, each made once and kept for the process. Main thread only.
namespace pelmoran::tray {

struct AppContext;

// The vault's web data in private folders under the local data folder, made so before anything of
// WebKit writes there; in memory only when they cannot be made private.
void prepare_vault_web_data();
// Sandboxed, failing every TLS error, with the vault's web data.
WebKitWebContext* vault_web_context();
// Ephemeral, serving the setup page of `app_context` (which must outlive it) on our scheme.
WebKitWebContext* setup_web_context(const AppContext* app_context);

}  // namespace pelmoran::tray

#pragma once

#include <gtk/gtk.h>

#include <string>

#include "shell/close_flow.hpp"
#include "shell/lock_flow.hpp"

namespace pelmoran::tray {

// The lock and close flows of the vault page on GTK and WebKitGTK; they live for the process.
void init_flows(GtkApplication* app);
shell::LockFlow& lock_flow();
shell::CloseFlow& close_flow();

// Runs `script` in the vault page and drops its answer; nothing when there is no vault window.
// Main thread only.
void run_vault_script_detached(const std::string& script);

}  // namespace pelmoran::tray

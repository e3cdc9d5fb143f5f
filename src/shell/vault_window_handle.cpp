#include "shell/vault_window_handle.hpp"

namespace pelmoran::tray {
namespace {

GWeakRef g_vault_window;  // zero-initialised: a valid empty weak reference

}  // namespace

void set_vault_window_handle(GtkWindow* window) { g_weak_ref_set(&g_vault_window, window); }

GtkWindow* vault_window_handle() {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&g_vault_window));
  if (window != nullptr) g_object_unref(window);  // the caller runs on the main thread
  return window;
}

}  // namespace pelmoran::tray

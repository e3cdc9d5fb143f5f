#include "tray/links.hpp"

#include <gio/gio.h>

#include "diag/diag.hpp"

namespace pelmoran::tray {

void open_external_link(const char* uri) {
  if (uri == nullptr) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    diag::report("could not open link", error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
  }
}

}  // namespace pelmoran::tray

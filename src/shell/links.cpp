#include "shell/links.hpp"

#include <gio/gio.h>

#include "url/url.hpp"

namespace pelmoran::tray {

void open_external_link(const char* uri) {
  if (uri == nullptr) return;
  const auto parsed = url::parse(uri);
  if (!parsed) return;
  const std::string& scheme = parsed->scheme;
  if (scheme != "mailto" && scheme != "https" && scheme != "http") return;
  // Asynchronous, so that a slow handler or portal never holds the main thread.
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pelmoran::tray

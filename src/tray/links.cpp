/*
 * Passes a link to the desktop's default handler only when it parses with scheme mailto, https or
 * http; every other link is silently dropped.
 */
#include "tray/links.hpp"

#include <gio/gio.h>

#include "url/url.hpp"

namespace pelmoran::tray {

void open_external_link(const char* uri) {
  if (uri == nullptr) return;
  const auto parsed = url::parse(uri);
  if (!parsed) return;
  const std::string& scheme = parsed->scheme;
  if (scheme != "mailto" && scheme != "https" && scheme != "http") return;
  (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
}

}  // namespace pelmoran::tray

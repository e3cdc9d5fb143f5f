#pragma once

namespace pelmoran::tray {

// Hands a "mailto", "https" or "http" URL to the desktop's default handler, never to a shell;
// other schemes are dropped.
void open_external_link(const char* uri);

}  // namespace pelmoran::tray

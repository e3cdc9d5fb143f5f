#pragma once

namespace pelmoran::tray {

// Hands a URL to the desktop's default handler, never to a shell.
void open_external_link(const char* uri);

}  // namespace pelmoran::tray

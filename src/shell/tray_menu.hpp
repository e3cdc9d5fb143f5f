#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>

namespace pelmoran::tray {

struct DefaultIcon;

// Builds the tray icon and its menu; the icon lives until the application ends.
std::expected<void, std::string> build_tray(GtkApplication* app, const DefaultIcon& icon);

}  // namespace pelmoran::tray

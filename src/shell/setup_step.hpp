#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelmoran::tray {

struct AppContext;

// The one-time start-up of the tray application, on the main thread once the loop is ready.
std::expected<void, std::string> setup_app(GtkApplication* app, const AppContext& context,
                                           std::span<const std::string_view> args);

}  // namespace pelmoran::tray

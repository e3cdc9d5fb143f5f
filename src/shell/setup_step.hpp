#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelmoran::tray {

struct AppContext;

// The one-time start-up of the tray application, on the main thread once the loop is ready: what
// the first load of the vault needs, up to the window.
std::expected<void, std::string> setup_app(GtkApplication* app, const AppContext& context,
                                           std::span<const std::string_view> args);

// The rest of the start-up, which the first load does not wait for: the tray item and the threads
// of Hello's check, the extension bridge and Phone nearby. Once, after setup_app succeeded.
std::expected<void, std::string> start_background_services(GtkApplication* app,
                                                           const AppContext& context);

}  // namespace pelmoran::tray

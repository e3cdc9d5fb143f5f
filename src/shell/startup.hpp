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

// The rest of the start-up, which the first load does not wait for: the threads of the native
// host's registration and of Phone nearby. Once, after setup_app succeeded.
void start_background_services();

}  // namespace pelmoran::tray

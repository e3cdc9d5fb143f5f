#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

// The two windows: "vault" shows the remote vault app, "setup" the compiled-in setup page. Every
// function here runs on the main thread.
namespace pelmoran::tray {

struct AppContext;

inline constexpr std::string_view kVaultLabel = "vault";
inline constexpr std::string_view kSetupLabel = "setup";

void init_windows(GtkApplication* app, const AppContext* context);

GtkWindow* find_window(std::string_view label);
// Show, restore from minimized, focus; each request goes out even when one before it failed.
void bring_forward(GtkWindow* window);
// Brings "vault", else "setup", forward; nothing when neither exists.
void show_main_window();
void destroy_window(std::string_view label);
void close_window(std::string_view label);

std::expected<void, std::string> open_vault_window(const url::Url& vault_url, bool hidden);
std::expected<void, std::string> open_setup_window(const std::optional<std::string>& prefill);

// Runs `then` once, on the main thread, when the vault view's first load has finished or failed,
// or once `limit` has passed, whichever comes first; soon when no vault window exists.
void after_first_vault_load(std::chrono::milliseconds limit, std::function<void()> then);

// The vault URL of the newest vault window, if one was ever opened.
std::optional<url::Url> vault_address();

// Saves the state of the open windows; called as the application ends.
void save_window_state();

}  // namespace pelmoran::tray

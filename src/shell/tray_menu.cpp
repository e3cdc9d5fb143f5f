/*
 * Builds the tray indicator and its menu from kItems and handles the menu's activations. Each
 * item's id is passed as its activate handler's data, and on_tray_menu picks the action by
 * comparing that id. build_tray fills the file-scope globals (the application, the "Start at
 * login" check item and its handler id), and later activations read them, so it must run before
 * any menu item is used.
 */
#include "shell/tray_menu.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <string_view>

#include "linux/settings_file.hpp"
#include "shell/app_context.hpp"
#include "shell/autostart.hpp"
#include "shell/flows.hpp"
#include "shell/windows.hpp"

namespace pelmoran::tray {
namespace {

// AppIndicator gives no click on the icon itself: the menu opens instead, with "Open Pelmoran"
// first so that bringing the window back stays one step.
constexpr struct {
  // A null id marks a separator, which gets no handler.
  const char* id;
  const char* text;
} kItems[] = {
    {"open", "Open Pelmoran"},
    {"lock", "Lock now"},
    {"autostart", "Start at login"},
    {"change", "Change vault address\u2026"},
    {nullptr, nullptr},  // separator
    {"quit", "Quit"},
};

// Set by build_tray; "quit" ends this application.
GtkApplication* g_app = nullptr;
GtkCheckMenuItem* g_autostart_item = nullptr;
// Kept so that set_check_mark can block this one handler while it sets the mark itself.
gulong g_autostart_handler = 0;

// A state that cannot be read counts as off.
bool autostart_enabled() { return autostart::is_enabled().value_or(false); }

void set_check_mark(bool on) {
  // Blocked so that setting the mark from code does not run on_tray_menu again and flip autostart
  // back.
  g_signal_handler_block(g_autostart_item, g_autostart_handler);
  gtk_check_menu_item_set_active(g_autostart_item, on);
  g_signal_handler_unblock(g_autostart_item, g_autostart_handler);
}

void on_tray_menu(GtkMenuItem*, gpointer data) {
  const std::string_view id = static_cast<const char*>(data);
  if (id == "open") {
    show_main_window();
  } else if (id == "lock") {
    lock_flow().lock_vault(shell::LockFlow::kLockNowDelay);
  } else if (id == "autostart") {
    // Decides from the autostart entry itself, not from the mark GTK has already toggled.
    if (autostart_enabled()) {
      (void)autostart::disable();
    } else {
      (void)autostart::enable(autostart::current_program());
    }
    // The mark follows what autostart now reports, so an enable or disable that failed shows the
    // unchanged state.
    set_check_mark(autostart_enabled());
  } else if (id == "change") {
    // The saved address, or none when nothing is saved, pre-fills the setup window.
    const auto loaded = settings::load_settings(settings::settings_path());
    (void)open_setup_window(loaded.settings.vault_address);
  } else if (id == "quit") {
    g_application_quit(G_APPLICATION(g_app));
  }
}

}  // namespace

std::expected<void, std::string> build_tray(GtkApplication* app, const DefaultIcon& icon) {
  g_app = app;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (const auto& item : kItems) {
    GtkWidget* widget = nullptr;
    if (item.id == nullptr) {
      widget = gtk_separator_menu_item_new();
    } else if (std::string_view(item.id) == "autostart") {
      widget = gtk_check_menu_item_new_with_label(item.text);
      g_autostart_item = GTK_CHECK_MENU_ITEM(widget);
      // No handler is connected yet, so the first mark needs no block.
      gtk_check_menu_item_set_active(g_autostart_item, autostart_enabled());
    } else {
      widget = gtk_menu_item_new_with_label(item.text);
    }
    if (widget == nullptr) return std::unexpected("could not create a menu item");
    if (item.id != nullptr) {
      // item.id points into the static table, so the pointer stays valid for as long as the
      // handler can run.
      const gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(on_tray_menu),
                                              const_cast<char*>(item.id));
      if (widget == GTK_WIDGET(g_autostart_item)) g_autostart_handler = handler;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    if (item.id != nullptr && std::string_view(item.id) == "open") open_item = widget;
  }
  gtk_widget_show_all(menu);

  // A file path, when given, is used in place of the themed icon name.
  const std::string& icon_name = icon.file.empty() ? icon.name : icon.file;
  AppIndicator* indicator = app_indicator_new("com.pelmoran.desktop", icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return std::unexpected("could not create the tray icon");
  if (!icon.theme_folder.empty()) {
    app_indicator_set_icon_theme_path(indicator, icon.theme_folder.c_str());
  }
  app_indicator_set_title(indicator, "Pelmoran");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The nearest thing to a click on the icon that the indicator offers: a middle click opens.
  if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator, open_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives as long as the application.
  g_object_set_data_full(G_OBJECT(app), "pelmoran-tray", indicator, g_object_unref);
  return {};
}

}  // namespace pelmoran::tray

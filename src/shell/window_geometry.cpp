#include "shell/window_geometry.hpp"

#include <gdk/gdkx.h>

#include <string>
#include <vector>

#include "shell/window_state.hpp"

namespace pelmoran::tray {
namespace {

window_state::States& saved_states() {
  static window_state::States states = window_state::load();
  return states;
}

window_state::Geometry geometry_of(GtkWindow* window) {
  window_state::Geometry g;
  gtk_window_get_size(window, &g.width, &g.height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  g.maximized = gtk_window_is_maximized(window);
#ifdef GDK_WINDOWING_X11
  if (gdk != nullptr && GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    g.x = x;
    g.y = y;
  }
#else
  (void)gdk;
#endif
  return g;
}

std::vector<window_state::Area> work_areas() {
  std::vector<window_state::Area> areas;
  GdkDisplay* display = gdk_display_get_default();
  const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    areas.push_back({area.x, area.y, area.width, area.height});
  }
  return areas;
}

// The window keeps its geometry current in the saved states, so that a window destroyed before
// the application ends is still remembered.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  remember_geometry(*static_cast<std::string*>(data), GTK_WINDOW(widget));
  return FALSE;
}

}  // namespace

void remember_geometry(std::string_view label, GtkWindow* window) {
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
  auto geometry = geometry_of(window);
  // A maximized window keeps the size and place it returns to when unmaximized.
  const auto known = saved_states().find(label);
  if (geometry.maximized && known != saved_states().end()) {
    auto kept = known->second;
    kept.maximized = true;
    geometry = kept;
  }
  saved_states().insert_or_assign(std::string(label), geometry);
}

// A stored geometry that fits no monitor (a monitor gone, a file edited by hand) would open the
// window off screen or larger than any screen: the window then opens at its default, centred.
void keep_geometry(std::string_view label, GtkWindow* window) {
  g_signal_connect_data(
      window, "configure-event", G_CALLBACK(on_configure), new std::string(label),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
  const auto found = saved_states().find(label);
  if (found == saved_states().end()) return;
  const auto& g = found->second;
  if (!window_state::fits(g, work_areas())) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  gtk_window_resize(window, g.width, g.height);
  if (g.x && g.y) gtk_window_move(window, *g.x, *g.y);
  if (g.maximized) gtk_window_maximize(window);
}

void save_geometries() { window_state::save(saved_states()); }

}  // namespace pelmoran::tray

#pragma once

#include <gtk/gtk.h>

#include <string_view>

// The windows' geometry on GTK, kept in the window-state file (window_state.hpp). Main thread only.
namespace pelmoran::tray {

// Gives a new window the geometry stored for its label, when that still fits a monitor, and keeps
// the stored geometry current as the window is moved and resized.
void keep_geometry(std::string_view label, GtkWindow* window);

// Takes the window's current geometry into the stored states.
void remember_geometry(std::string_view label, GtkWindow* window);
// Writes the stored states to the window-state file.
void save_geometries();

}  // namespace pelmoran::tray

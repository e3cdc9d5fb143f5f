#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Size, position and maximized state of each window by label, kept in ".window-state.json" beside
// the settings. Visibility is not kept: a window created hidden stays hidden.
namespace pelmoran::window_state {

struct Geometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // absent where the display server keeps positions to itself
  std::optional<int> y;
  bool maximized = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

using States = std::map<std::string, Geometry, std::less<>>;

std::string encode(const States& states);
// A file that does not read as states gives none: windows then open at their defaults.
States decode(std::string_view text);

// A monitor's work area: the part that panels leave free.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Whether a stored geometry may be restored: its size fits one of the work areas and, when it
// has a position, the window lies wholly inside that area.
bool fits(const Geometry& geometry, std::span<const Area> work_areas);

std::filesystem::path path();
// Opened without blocking; anything but a regular file is refused with a diagnostics line.
States load();
// Fails with a diagnostics line; a link in the temporary file's place is never written through.
void save(const States& states);

}  // namespace pelmoran::window_state

#pragma once

#include <filesystem>
#include <map>
#include <optional>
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

std::filesystem::path path();
States load();
void save(const States& states);

}  // namespace pelmoran::window_state

/*
 * Keeps window geometries in a JSON file. encode writes each label as an object with width,
 * height, maximized and, when both are known, x and y. decode reads it back leniently, dropping
 * any entry whose size is missing, out of range or not positive. load reads the file at path() and
 * decodes it. save encodes the states and writes them through a temporary file beside the target.
 * fits judges a stored geometry against the monitors' work areas before it is restored.
 */
#include "shell/window_state.hpp"

#include <cerrno>
#include <system_error>

#include "diag/diag.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "linux/atomic_file.hpp"
#include "linux/folders.hpp"

namespace pelmoran::window_state {
namespace {

constexpr char kFileName[] = ".window-state.json";
constexpr std::string_view kContext = "window state";

// Only integers within ±1,000,000 count, so the cast to int loses nothing and the sums in fits
// stay small; a string such as "1" gives nullopt.
std::optional<int> as_int(const json::Json& value) {
  const auto n = json::as_i64(value);
  if (!n || *n < -1'000'000 || *n > 1'000'000) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

std::string encode(const States& states) {
  json::Json out = json::Json::object();
  for (const auto& [label, g] : states) {
    json::Json entry = {{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    if (g.x && g.y) {
      entry["x"] = *g.x;
      entry["y"] = *g.y;
    }
    out[label] = std::move(entry);
  }
  return json::write_pretty(out);
}

States decode(std::string_view text) {
  States states;
  const auto document = json::read(text);
  if (!document || !document->is_object()) return states;
  for (const auto& [label, entry] : document->items()) {
    if (!entry.is_object() || !entry.contains("width") || !entry.contains("height")) continue;
    const auto width = as_int(entry["width"]);
    const auto height = as_int(entry["height"]);
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    Geometry g{*width, *height, std::nullopt, std::nullopt, false};
    // A position is kept only when both coordinates read: {"x":"1","y":2} leaves the entry with no
    // position at all.
    if (entry.contains("x") && entry.contains("y")) {
      g.x = as_int(entry["x"]);
      g.y = as_int(entry["y"]);
      if (!g.x || !g.y) g.x = g.y = std::nullopt;
    }
    if (entry.contains("maximized") && entry["maximized"].is_boolean()) {
      g.maximized = entry["maximized"].get<bool>();
    }
    states.emplace(label, g);
  }
  return states;
}

std::filesystem::path path() {
  const auto folder = folders::config_folder();
  // Without a config folder the name is relative, so the file lands in the current directory.
  return folder ? *folder / kFileName : std::filesystem::path(kFileName);
}

bool fits(const Geometry& geometry, std::span<const Area> work_areas) {
  for (const Area& area : work_areas) {
    if (geometry.width > area.width || geometry.height > area.height) continue;
    // With no position the size alone decides, so the first area large enough is accepted.
    if (!geometry.x || !geometry.y) return true;
    // In 64 bits: a stored position near the limits plus a size must not overflow.
    const long long left = *geometry.x;
    const long long top = *geometry.y;
    if (left >= area.x && top >= area.y &&
        left + geometry.width <= static_cast<long long>(area.x) + area.width &&
        top + geometry.height <= static_cast<long long>(area.y) + area.height) {
      return true;
    }
  }
  return false;
}

States load() {
  const auto file = path();
  const auto text = files::read_regular_file(file, files::Symlinks::kFollow, files::kDocumentLimit);
  if (text) return decode(*text);
  // A missing file or folder is the normal first run and goes unreported; either way the windows
  // open at their defaults.
  if (text.error() != std::errc::no_such_file_or_directory &&
      text.error() != std::errc::not_a_directory) {
    diag::report(kContext, "cannot read " + file.string() + ": " + files::describe(text.error()));
  }
  return {};
}

void save(const States& states) {
  const auto target = path();
  const std::string text = encode(states);
  auto temp = target;
  temp += ".tmp";
  (void)files::save_file({target, temp, 0600, 0700, kContext}, std::as_bytes(std::span(text)));
}

}  // namespace pelmoran::window_state

/*
 * Saves and restores each window's geometry as a JSON object keyed by window label, in a file in
 * the config folder. encode writes width, height and maximized, and adds x and y only when both
 * are known. decode keeps only entries with positive sizes and drops a position that is half
 * missing or out of range. load reads the whole file and decodes it; save writes it through a
 * temporary that is renamed over the file.
 */
#include "lib/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lib/atomic_file.hpp"
#include "lib/folders.hpp"

namespace pelmoran::window_state {
namespace {

constexpr char kFileName[] = ".window-state.json";

// Integers outside plus or minus 1,000,000 are refused, so the cast to int cannot overflow;
// 2000000, for example, gives nothing.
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
    // A position is written only when both coordinates are known.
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
  // Anything but a JSON object, such as "[]" or unreadable text, gives no states.
  if (!document || !document->is_object()) return states;
  for (const auto& [label, entry] : document->items()) {
    if (!entry.is_object() || !entry.contains("width") || !entry.contains("height")) continue;
    const auto width = as_int(entry["width"]);
    const auto height = as_int(entry["height"]);
    // Example: a width of 0 or a non-integer height drops the whole entry.
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    Geometry g{*width, *height, std::nullopt, std::nullopt, false};
    if (entry.contains("x") && entry.contains("y")) {
      g.x = as_int(entry["x"]);
      g.y = as_int(entry["y"]);
      // A single missing or bad coordinate drops both, so {"x":"1","y":2} keeps the size but no
      // position.
      if (!g.x || !g.y) g.x = g.y = std::nullopt;
    }
    // A missing or non-boolean value leaves maximized false.
    if (entry.contains("maximized") && entry["maximized"].is_boolean()) {
      g.maximized = entry["maximized"].get<bool>();
    }
    states.emplace(label, g);
  }
  return states;
}

std::filesystem::path path() {
  const auto folder = folders::config_folder();
  // Without a config folder the name is relative, so the file lands in the working directory.
  return folder ? *folder / kFileName : std::filesystem::path(kFileName);
}

States load() {
  std::ifstream file(path());
  // A missing or unopenable file gives no states.
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  return decode(text.str());
}

void save(const States& states) {
  const auto target = path();
  const std::string text = encode(states);
  // If the parent folder cannot be created, the save is dropped silently; a bare file name has no
  // parent and skips this step.
  if (target.has_parent_path() && !files::create_folders(target.parent_path(), 0700)) return;
  auto temp = target;
  // Example: ".window-state.json" gets ".window-state.json.tmp" beside it, so the rename stays
  // within one folder. A failed replace is ignored and leaves the old file.
  temp += ".tmp";
  (void)files::replace_file_atomically(target, temp, std::as_bytes(std::span(text)), 0600);
}

}  // namespace pelmoran::window_state

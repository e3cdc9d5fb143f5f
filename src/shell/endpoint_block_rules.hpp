#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The engine's block of the endpoint's folder as rules and the name that the engine's filter store
// keeps it under: the app and the block's compile helper make both with this same code, so that
// the helper compiles under the name the app looks up.
namespace pelmoran::tray {

// The content-blocking rules: every URL whose path a server could decode to something under
// "/app/__desktop/" (see quick::folder_block_patterns); none when they cannot be built. Making
// them reads ICU's case mappings of every code point: only the helper does.
std::optional<std::string> endpoint_block_rules();

// The name under which the engine's filter store keeps the block: it changes with the build, the
// engine and ICU's version, which together make the rules, and is found without making them.
std::string endpoint_block_id();

// Whether `id` has the form of a block's name (what endpoint_block_id gives, of whatever build).
bool is_endpoint_block_id(std::string_view id);

// The file in which the engine's filter store keeps the list named `id`: the engine's own naming,
// which the app reads only as a hint (a list that is there is still looked up through the store).
std::string stored_list_file(std::string_view id);

// The start of the name of a compile's temporary folder, beside the store.
inline constexpr char kCompileScratchPrefix[] = ".block-compile-";

// The file beside the stored list `id` that ties it to the rules it was compiled from: the helper
// writes it (whole, by a rename) once the engine stored the list, and the app loads the list only
// when it says that the list's bytes are those. A list the helper did not store (one of other
// rules, copied in under the name) has none, or one that names other bytes, and is compiled again.
std::string made_from_file(std::string_view id);

// What the helper writes into it: the name, the digest of the rules and that of the stored list.
std::string made_from_text(std::string_view id, std::string_view rules, std::string_view list);

// Whether `text`, read from the file, ties the list `list` stored under `id` to `rules`.
bool made_from_matches(std::string_view text, std::string_view id, std::string_view rules,
                       std::string_view list);

// The largest stored list the app reads to check it: many times the block's.
inline constexpr std::size_t kStoredListLimit = 16u << 20;

}  // namespace pelmoran::tray

#pragma once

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

}  // namespace pelmoran::tray

#pragma once

#include <string>
#include <string_view>
#include <vector>

// The content-blocking patterns that keep a folder of the vault's origin off the network.
namespace pelmoran::quick {

// Patterns in the engine's url-filter dialect (no alternation; matched case-insensitively against
// the parsed URL, whose path the engine has already rid of plain and "%2e" dot segments) that
// together match every URL whose path a server could decode once to `folder` or something under
// it, the folder's name without its last slash included: any character percent-encoded in either
// case, as "%XX" or as the "%uXXXX" that Windows' HTTP stacks also decode ("u" and digits in
// either case), "%2f", "%5c" or a backslash for a slash, repeated slashes, "." segments and ".."
// segments at the root, any letter case, the code points that Unicode case-maps to a letter (as
// UTF-8 or "%uXXXX", in either hex case), trailing dots and spaces on a segment, and path
// parameters (";" or "%3b" up to the segment's end, "..;" read as ".."). Without alternation a
// character and its encodings cannot be told apart exactly, so a lone "%", a character followed by
// stray hex digits, "u00" and hex digits, or by the rest of a case-mapped form's encoding also
// matches. A ".." segment that only a server's decoding reveals, or a parameter, makes the
// patterns match any path with the folder's last segment after it, or with a parameter on that
// segment. `folder` is an absolute path of letters, digits, "_" and "-" segments ending in "/".
// Empty when ICU cannot list the case mappings: the caller must then keep the folder's origin from
// loading at all.
//
// Not covered, as each would take at least one more optional group per character of every
// pattern, and the engine's compile time grows fast with them (patterns once took it past 30 s):
// decoding twice ("%2561", or "%%36%31" with the hex digits themselves encoded); full-width and
// other compatibility forms of a letter, a slash or a dot ("%EF%BD%81" or "%uFF41" for "a",
// "%uFF0F" for "/"), which no case mapping gives but a server that folds NFKC or a code page's
// best fit reads as the character, each having many; and a NUL ("%00", "%u0000"), which a server
// may drop wherever it stands or take for the path's end. A server that does any of these reaches
// the folder past the block.
std::vector<std::string> folder_block_patterns(std::string_view folder);

// What every name of the compiled block in the engine's filter store begins with.
inline constexpr std::string_view kBlockFilterPrefix = "pelmoran-endpoint-block-";

// The name under which the engine's filter store keeps the block compiled by the engine
// `engine_version` from the rules, or from what alone makes them (`rules`: the rules themselves,
// or what names all they are made of): another name for other rules or another engine, so that a
// list found under the name is the one these rules compile to, and a change of either compiles
// afresh instead of loading a block that no longer says what the rules say.
std::string block_filter_id(std::string_view rules, std::string_view engine_version);

// Whether `id`, found in the engine's filter store, is a block of other rules or of another
// engine than the one named `current`: it is never loaded again, and only takes room.
bool stale_block_filter_id(std::string_view id, std::string_view current);

}  // namespace pelmoran::quick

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
// case, "%2f", "%5c" or a backslash for a slash, repeated slashes, "." segments and ".." segments
// at the root, any letter case, the code points that Unicode case-maps to a letter (as UTF-8, in
// either hex case), trailing dots and spaces on a segment, and path parameters (";" or "%3b" up to
// the segment's end, "..;" read as ".."). Without alternation a character and its encodings cannot
// be told apart exactly, so a lone "%", a character followed by stray hex digits or by the rest of
// a case-mapped form's encoding also matches. A ".." segment that only a server's decoding reveals,
// or a parameter, makes the patterns match any path with the folder's last segment after it, or
// with a parameter on that segment. Decoding twice ("%2561") is not followed. `folder` is an
// absolute path of letters, digits, "_" and "-" segments ending in "/". Empty when ICU cannot list
// the case mappings: the caller must then keep the folder's origin from loading at all.
std::vector<std::string> folder_block_patterns(std::string_view folder);

}  // namespace pelmoran::quick

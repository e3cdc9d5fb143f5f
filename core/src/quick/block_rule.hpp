#pragma once

#include <string>
#include <string_view>
#include <vector>

// The content-blocking patterns that keep a folder of the vault's origin off the network.
namespace pelmoran::quick {

// Patterns in the engine's url-filter dialect (no alternation; matched case-insensitively against
// the parsed URL, whose path the engine has already rid of plain and "%2e" dot segments) that
// together match every URL whose path a server could decode once to something under `folder`:
// any character percent-encoded in either case, "%2f", "%5c" or a backslash for a slash, repeated
// slashes, "." segments and ".." segments at the root, any letter case. Without alternation a
// character and its encodings cannot be told apart exactly, so a lone "%" or a character followed
// by stray hex digits also matches; and a ".." segment that only a server's decoding reveals
// makes the last pattern match any path with the folder's last segment after it. `folder` is an
// absolute path of letters, digits, "_" and "-" segments ending in "/".
std::vector<std::string> folder_block_patterns(std::string_view folder);

}  // namespace pelmoran::quick

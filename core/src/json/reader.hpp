#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "json/json.hpp"

namespace pelmoran::json {

// Arrays and objects may nest 127 deep; opening the 128th level (the outermost counted) fails.
inline constexpr std::size_t kMaxDepth = 128;

enum class ReadError {
  kByteOrderMark,      // RFC 8259 text never starts with one
  kSyntax,             // whatever the grammar refuses: unfinished input, bad UTF-8, raw controls
  kDuplicateMember,    // a member name repeated in one object, compared after escapes
  kTooDeep,            // the 128th level of nesting
  kIntegerOutOfRange,  // an integer outside the signed and unsigned 64-bit ranges
};

std::string_view to_string(ReadError error);

// Each reads exactly one RFC 8259 value, of which only whitespace may follow, into the document
// type that its name gives (see json.hpp). The secret forms wipe every buffer of the document
// and of the lexer's token text, but nlohmann's lexer also keeps the raw bytes of the current
// token for its error messages in a vector of its own that is freed unwiped: the caller's input
// already holds the same bytes, so wipe that input and keep key material out of other paths.
std::expected<Json, ReadError> read(std::string_view text);
std::expected<OrderedJson, ReadError> read_ordered(std::string_view text);
std::expected<SecretJson, ReadError> read_secret(std::string_view text);
std::expected<SecretOrderedJson, ReadError> read_secret_ordered(std::string_view text);

}  // namespace pelmoran::json

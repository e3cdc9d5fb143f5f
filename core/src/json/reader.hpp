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
// type that its name gives (see json.hpp). Not for text that carries secrets: nlohmann's lexer
// keeps the raw bytes of each token in buffers that it frees unwiped. Such text goes through the
// wiping JsonScanner (scanner.hpp).
std::expected<Json, ReadError> read(std::string_view text);
std::expected<OrderedJson, ReadError> read_ordered(std::string_view text);

}  // namespace pelmoran::json

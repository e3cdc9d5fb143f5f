#pragma once

#include "json/json.hpp"

namespace pelmoran::json {

// Both writers escape only '"', '\\' and the characters below U+0020 (\b \t \n \f \r, else
// \u00xx in lower case) and write everything else, '/' and non-ASCII included, as its UTF-8
// bytes. The reader only yields valid UTF-8; a malformed byte that our own code put into a
// string is written as U+FFFD rather than thrown.

// No whitespace; members in the object's own order (byte order for Json and SecretJson).
template <class J>
typename J::string_t write_compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Two-space indentation, "name": value, no final line break.
template <class J>
typename J::string_t write_pretty(const J& value) {
  return value.dump(2, ' ', false, J::error_handler_t::replace);
}

}  // namespace pelmoran::json

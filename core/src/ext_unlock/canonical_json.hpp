#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "secret/secret_bytes.hpp"

// JSON as the bridge passes it on: one value rewritten compact, the members of every object in
// ascending byte order of their names and a repeated name kept once with its last value, strings
// escaped as the writer escapes them, and numbers exactly as written. Numbers are never converted,
// so that an "id" of 1e400 or of 30 digits comes back as it went out; every text lives in wiping
// buffers, so that the extension's key never passes through a general JSON library.
namespace pelmoran::ext_unlock {

using JsonText = secret::SecretString;

// The top-level value of a request or reply, taken apart one level deep.
struct JsonTop {
  bool is_object = false;
  bool is_array = false;
  std::map<JsonText, JsonText, std::less<>> members;  // object: name → canonical value
  std::vector<JsonText> elements;                     // array: canonical values
  JsonText canonical;                                 // the whole value, canonical
};

// Exactly one strict value (RFC 8259, valid UTF-8, nesting below 128 levels), whitespace around
// it allowed; none otherwise.
std::optional<JsonTop> read_json_top(std::string_view text);

// `text` as a JSON string, quotes included, escaped as the writers escape.
JsonText json_string(std::string_view text);

// {"name":value,...} from canonical member values, in the map's order.
JsonText write_members(const std::map<JsonText, JsonText, std::less<>>& members);

}  // namespace pelmoran::ext_unlock

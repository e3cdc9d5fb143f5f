#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "secret/secret_bytes.hpp"

// Values between the bridge's messages, which arrive as objects of the app's own script engine,
// and buffers of ours. Bytes cross as arrays of byte values: WebKit hands a typed array over as a
// plain object. What may hold a secret is copied into wiping buffers only.
namespace pelmoran::tray {

// A number property; NaN when it is missing or not a number.
double number_property(JSCValue* object, const char* name);

// Whether the property is the boolean true.
bool true_property(JSCValue* object, const char* name);

// A string property as UTF-8 in a wiping buffer, NUL characters included; none when it is missing
// or not a string.
std::optional<secret::SecretString> string_property(JSCValue* object, const char* name);

// An array of byte values, copied into a wiping buffer. None when the property is missing, longer
// than `limit` or not such an array.
std::optional<secret::SecretBytes> byte_array_property(JSCValue* object, const char* name,
                                                       std::size_t limit);

// An array of the byte values of `data` (no secret: public keys and masked bytes); none when the
// engine fails.
JSCValue* bytes_value(JSCContext* js, std::span<const std::uint8_t> data);

// A string of UTF-8 `text`.
JSCValue* text_value(JSCContext* js, std::string_view text);

// Sets the property and drops the caller's reference to `value`.
void set_property(JSCValue* object, const char* name, JSCValue* value);

}  // namespace pelmoran::tray

/*
 * Moves values between objects of the app's script engine and wiping buffers. Each property reader
 * fetches the property, checks its type, copies it and drops the engine's reference. Byte arrays
 * cross through two small engine functions that copy between a plain array and a Uint8Array view
 * over our own buffer. Those functions are compiled once per context and cached on it. The view
 * owns nothing, so our buffer must outlive every call that uses it.
 */
#include "shell/endpoint_values.hpp"

#include <glib.h>

#include <cmath>

#include "secret/zeroing_allocator.hpp"

namespace pelmoran::tray {
namespace {

// These functions of the app's engine copy the values between an array of byte values and a typed
// array over a buffer of ours.
constexpr char kTakeBytes[] = R"JS((function (array, bytes) {
  for (let i = 0; i < array.length; ++i) {
    const value = array[i];
    if (typeof value !== "number" || value !== (value & 255)) return false;
    bytes[i] = value;
  }
  return true;
}))JS";
constexpr char kGiveBytes[] = R"JS((function (bytes) {
  const array = new Array(bytes.length);
  for (let i = 0; i < bytes.length; ++i) array[i] = bytes[i];
  return array;
}))JS";

// Calls one of those functions, made once per context; none when it threw.
JSCValue* call_engine(JSCContext* js, const char* source, JSCValue* argument,
                      JSCValue* second = nullptr) {
  // The cache is keyed by the source text, and the context's data owns the function's reference
  // until the context goes.
  auto* function = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(js), source));
  if (function == nullptr) {
    function = jsc_context_evaluate(js, source, -1);
    // A function that fails to compile is not cached, so the next call compiles it again.
    if (function == nullptr || !jsc_value_is_function(function)) {
      if (function != nullptr) g_object_unref(function);
      jsc_context_clear_exception(js);
      return nullptr;
    }
    g_object_set_data_full(G_OBJECT(js), source, function, g_object_unref);
  }
  // The argument list ends with G_TYPE_NONE, so the one-argument and two-argument calls need
  // separate forms.
  JSCValue* result = second != nullptr
                         ? jsc_value_function_call(function, JSC_TYPE_VALUE, argument,
                                                   JSC_TYPE_VALUE, second, G_TYPE_NONE)
                         : jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  // A throw inside the function, for example from an element's getter, yields none and drops any
  // result.
  if (jsc_context_get_exception(js) != nullptr) {
    jsc_context_clear_exception(js);
    if (result != nullptr) g_object_unref(result);
    return nullptr;
  }
  return result;
}

// A typed array over `size` bytes at `data`, which stay the caller's.
JSCValue* byte_view(JSCContext* js, std::uint8_t* data, std::size_t size) {
  // No destroy function is passed, so the engine never frees `data`; it stays the caller's.
  JSCValue* buffer = jsc_value_new_array_buffer(js, data, size, nullptr, nullptr);
  // A length of -1 makes the view cover the whole buffer.
  JSCValue* view = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0, -1);
  g_object_unref(buffer);
  return view;
}

}  // namespace

double number_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nan("");
  // Only a real number counts: a string such as "3" gives NaN rather than being converted.
  const double number = jsc_value_is_number(value) ? jsc_value_to_double(value) : std::nan("");
  g_object_unref(value);
  return number;
}

bool true_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return false;
  // Truthy values such as 1 or "yes" give false.
  const bool is_true = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  g_object_unref(value);
  return is_true;
}

std::optional<secret::SecretString> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nullopt;
  std::optional<secret::SecretString> out;
  if (jsc_value_is_string(value)) {
    if (GBytes* text = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
      // When there is no data the result is an empty string, not none.
      out.emplace(data != nullptr ? data : "", data != nullptr ? size : 0);
      // The engine made this copy for us alone; it may hold the unlock secret.
      if (data != nullptr) secret::wipe(const_cast<char*>(data), size);
      g_bytes_unref(text);
    }
  }
  g_object_unref(value);
  return out;
}

std::optional<secret::SecretBytes> byte_array_property(JSCValue* object, const char* name,
                                                       std::size_t limit) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nullopt;
  std::optional<secret::SecretBytes> out;
  if (jsc_value_is_array(value)) {
    JSCContext* js = jsc_value_get_context(value);
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double count = jsc_value_to_double(length);
    g_object_unref(length);
    // A length above `limit` leaves `out` empty, so the result is none.
    if (count >= 0 && count <= static_cast<double>(limit)) {
      out.emplace(static_cast<std::size_t>(count));
    }
    // An empty array skips the engine call and yields an empty buffer, not none.
    if (out && !out->empty()) {
      JSCValue* view = byte_view(js, out->data(), out->size());
      JSCValue* valid = call_engine(js, kTakeBytes, value, view);
      // kTakeBytes refuses any element for which value & 255 differs from the value. For example,
      // 256 & 255 is 0, -1 & 255 is 255 and 1.5 & 255 is 1, so all three are refused. Any bytes
      // already copied go away with the buffer.
      if (valid == nullptr || !jsc_value_to_boolean(valid)) out.reset();
      if (valid != nullptr) g_object_unref(valid);
      g_object_unref(view);
    }
  }
  g_object_unref(value);
  return out;
}

JSCValue* bytes_value(JSCContext* js, std::span<const std::uint8_t> data) {
  // byte_view needs a writable pointer, so the span is copied into a wiping buffer. The array that
  // comes back holds its own values once this copy goes at return.
  secret::SecretBytes copy(data);
  JSCValue* view = byte_view(js, copy.data(), copy.size());
  JSCValue* made = call_engine(js, kGiveBytes, view);
  g_object_unref(view);
  return made;
}

JSCValue* text_value(JSCContext* js, std::string_view text) {
  // g_bytes_new copies the text, so `text` need not end in NUL.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* made = jsc_value_new_string_from_bytes(js, bytes);
  g_bytes_unref(bytes);
  return made;
}

void set_property(JSCValue* object, const char* name, JSCValue* value) {
  jsc_value_object_set_property(object, name, value);
  g_object_unref(value);
}

}  // namespace pelmoran::tray

/*
 * Hands the vault view's bridge single-use key pairs from one process-wide key store, and turns
 * the key that a message names, together with the bridge's public key, into a shared secret.
 * issue_key wraps one issued key as {id, key}, and issue_keys collects up to kMaxKeyBatch of those
 * into an array. agree_on_key reads "keyId" and "key" from a message and leaves the outcome to the
 * store's agree.
 */
#include "shell/endpoint_keys.hpp"

#include <glib-object.h>

#include <cmath>
#include <span>

#include "crypto/primitives.hpp"
#include "shell/endpoint_values.hpp"

namespace pelmoran::tray {
namespace {

quick::MaskKeys& mask_keys() {
  // Built on the first call and kept until exit, so issuing and agreeing always reach the same
  // store.
  static quick::MaskKeys keys;
  return keys;
}

}  // namespace

JSCValue* issue_key(JSCContext* js) {
  const auto issued = mask_keys().issue();
  JSCValue* key = issued ? bytes_value(js, issued->public_key) : nullptr;
  if (key == nullptr) return nullptr;
  JSCValue* object = jsc_value_new_object(js, nullptr, nullptr);
  set_property(object, "id", jsc_value_new_number(js, issued->id));
  set_property(object, "key", key);
  return object;
}

JSCValue* issue_keys(JSCContext* js, double count) {
  // Written negated so that NaN, which fails every comparison, is refused too; 0, 65 and 2.5 are
  // refused as well.
  if (!(count >= 1 && count <= kMaxKeyBatch && count == std::floor(count))) return nullptr;
  JSCValue* keys = jsc_value_new_array(js, G_TYPE_NONE);
  if (keys == nullptr) return nullptr;
  for (guint i = 0; i < static_cast<guint>(count); ++i) {
    JSCValue* key = issue_key(js);
    if (key == nullptr) {
      g_object_unref(keys);
      return nullptr;
    }
    jsc_value_object_set_property_at_index(keys, i, key);
    // The array keeps its own reference, so ours is dropped.
    g_object_unref(key);
  }
  return keys;
}

std::expected<secret::SecretBytes, quick::MaskKeyError> agree_on_key(JSCValue* message) {
  const auto peer = byte_array_property(message, "key", crypto::kX25519KeySize);
  // A missing or too long "key" passes an empty span, and a missing "keyId" passes NaN.
  return mask_keys().agree(number_property(message, "keyId"),
                           peer ? peer->span() : std::span<const std::uint8_t>{});
}

}  // namespace pelmoran::tray

#pragma once

#include <jsc/jsc.h>

#include <expected>

#include "quick/masked_exchange.hpp"
#include "secret/secret_bytes.hpp"

// The single-use keys that the app issues to the vault view's bridge, and the shared secret of the
// one that a request names (main thread only).
namespace pelmoran::tray {

// The most keys one request for them gets.
inline constexpr int kMaxKeyBatch = 64;

// A fresh key as {id, key}; none when it cannot be made.
JSCValue* issue_key(JSCContext* js);

// `count` fresh keys as an array of issue_key's; none when `count` is not a whole number from 1
// to kMaxKeyBatch or a key cannot be made.
JSCValue* issue_keys(JSCContext* js, double count);

// The shared secret of the key that `message` names by its "keyId" with the bridge's public
// "key". That key is used up whatever follows.
std::expected<secret::SecretBytes, quick::MaskKeyError> agree_on_key(JSCValue* message);

}  // namespace pelmoran::tray

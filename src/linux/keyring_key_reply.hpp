#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "secret/secret_bytes.hpp"

// What the app and the keyring's helper say to each other over the socket that is the helper's
// standard input: the app sends one request byte; the helper answers once, then ends with 0.
// The keys travel as the socket framing's frames (four big-endian bytes of length, then the
// bytes), read straight into buffers that wipe. No libsecret here: the app links this and not
// that.
namespace pelmoran::store {

// Beside the program's other helpers.
inline constexpr char kKeyringHelperName[] = "pelmoran-keyring-key";

inline constexpr std::size_t kStoreKeySize = 32;
// Items of the key beyond the first come only from processes that raced the first seal: a few
// at most. A reply with more is refused, and the helper sends no more than these.
inline constexpr std::size_t kMostStoreKeys = 8;

enum class KeyringRequest : std::uint8_t {
  kFind = 'f',        // the keys, to open a blob
  kFindOrMake = 'm',  // the same, and a new key when none is usable and nothing is locked
  kForget = 'x',      // delete every unlocked item of the key
};
std::optional<KeyringRequest> decode_keyring_request(std::uint8_t byte);

struct StoreKeys {
  std::vector<secret::SecretBytes> usable;  // every unlocked item's key; more than one after a race
  bool locked = false;                      // some item, or the default collection, is locked
};

// The answer to a find: the keys (the first kMostStoreKeys of them, and then locked, since one
// left out may be the one that opens a blob), or that the service could not be reached.
secret::SecretBytes encode_keys_reply(const StoreKeys& keys);
secret::SecretBytes encode_unreached_reply();
// The answer to a forget: whether no item is left.
secret::SecretBytes encode_forget_reply(bool none_left);

// The keys reply that `reply` is exactly as encode_keys_reply writes one (the inner optional
// empty: the service was not reached); nothing for anything else, a key of another size or more
// than kMostStoreKeys keys included.
std::optional<std::optional<StoreKeys>> decode_keys_reply(std::span<const std::uint8_t> reply);
std::optional<bool> decode_forget_reply(std::span<const std::uint8_t> reply);

// The longest reply there is.
inline constexpr std::size_t kKeyringReplyLimit = 3 + kMostStoreKeys * (4 + kStoreKeySize);

}  // namespace pelmoran::store

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/primitives.hpp"
#include "secret/secret_bytes.hpp"

// Bodies between the page's bridge and the app cross masked: the app's script engine keeps
// unwiped copies of whatever crosses it. The app issues single-use X25519 keys ahead of time;
// a request names one and carries the bridge's public key, and both ends derive the request's
// keystreams from the shared secret. Once a request is served nothing the app keeps can unmask it.
namespace pelmoran::quick {

// A backstop for keys that no request will use (a page reloaded, a view closed): beyond it the
// oldest goes, and a request that names it is told to take another.
inline constexpr std::size_t kMaxMaskKeys = 256;

enum class MaskKeyError {
  kGone,     // the id was never issued, or its key is used or gone
  kBadPeer,  // the bridge's public key is not one, or agrees on nothing
};

struct IssuedMaskKey {
  std::uint32_t id = 0;
  std::array<std::uint8_t, crypto::kX25519KeySize> public_key{};
};

// The private halves of the keys handed out and not used yet.
class MaskKeys {
 public:
  // A fresh key pair, kept under a new id. None when it cannot be made.
  std::optional<IssuedMaskKey> issue();
  // The shared secret of the issued key `id` (a whole number, as it crosses) with the bridge's
  // public key. The key is used up whatever follows.
  std::expected<secret::SecretBytes, MaskKeyError> agree(double id, crypto::Bytes peer_public_key);
  std::size_t size() const { return open_.size(); }

 private:
  std::map<std::uint32_t, secret::SecretBytes> open_;
  std::uint32_t next_ = 0;
};

// XORs `data` with the keystream named `label` ("request" or "reply"): HKDF-SHA256 of the shared
// secret (no salt) in blocks of its longest output, the info "<label> <block number>". False when
// the derivation fails.
bool mask_with_keystream(const secret::SecretBytes& shared, std::string_view label,
                         std::span<std::uint8_t> data);

}  // namespace pelmoran::quick

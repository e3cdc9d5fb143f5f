#include "linux/keyring_key_reply.hpp"

#include <algorithm>

namespace pelmoran::store {
namespace {

// The first byte of every reply.
constexpr std::uint8_t kKeys = 'k';
constexpr std::uint8_t kUnreached = 'u';
constexpr std::uint8_t kNoneLeft = 'g';
constexpr std::uint8_t kSomeLeft = 'l';

void append_byte(secret::SecretBytes& reply, std::uint8_t byte) {
  reply.append(std::span<const std::uint8_t>(&byte, 1));
}

}  // namespace

std::optional<KeyringRequest> decode_keyring_request(std::uint8_t byte) {
  switch (static_cast<KeyringRequest>(byte)) {
    case KeyringRequest::kFind:
    case KeyringRequest::kFindOrMake:
    case KeyringRequest::kForget:
      return static_cast<KeyringRequest>(byte);
  }
  return std::nullopt;
}

// 'k', the locked flag (0 or 1), the count of keys, then each key as a frame.
secret::SecretBytes encode_keys_reply(const StoreKeys& keys) {
  secret::SecretBytes reply;
  const std::size_t count = std::min(keys.usable.size(), kMostStoreKeys);
  // Sized once, so that no growth leaves a copy of a key behind.
  reply.resize(3 + count * (4 + kStoreKeySize));
  reply.resize(0);
  append_byte(reply, kKeys);
  // A key left out might be the one that opens a blob: told as locked, the app keeps the blob
  // (the key is unavailable) rather than refuse it as sealed under no key of the user's.
  append_byte(reply, keys.locked || keys.usable.size() > count ? 1 : 0);
  append_byte(reply, static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = keys.usable[i].span();
    const std::uint8_t length[4] = {
        static_cast<std::uint8_t>(key.size() >> 24), static_cast<std::uint8_t>(key.size() >> 16),
        static_cast<std::uint8_t>(key.size() >> 8), static_cast<std::uint8_t>(key.size())};
    reply.append(length);
    reply.append(key);
  }
  return reply;
}

secret::SecretBytes encode_unreached_reply() {
  secret::SecretBytes reply;
  append_byte(reply, kUnreached);
  return reply;
}

secret::SecretBytes encode_forget_reply(bool none_left) {
  secret::SecretBytes reply;
  append_byte(reply, none_left ? kNoneLeft : kSomeLeft);
  return reply;
}

std::optional<std::optional<StoreKeys>> decode_keys_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() == 1 && reply[0] == kUnreached) return std::optional<StoreKeys>();
  if (reply.size() < 3 || reply[0] != kKeys || reply[1] > 1) return std::nullopt;
  const std::size_t count = reply[2];
  constexpr std::size_t kFrame = 4 + kStoreKeySize;
  if (count > kMostStoreKeys || reply.size() != 3 + count * kFrame) return std::nullopt;
  StoreKeys keys;
  keys.locked = reply[1] == 1;
  for (std::size_t i = 0; i < count; ++i) {
    const auto frame = reply.subspan(3 + i * kFrame, kFrame);
    if (frame[0] != 0 || frame[1] != 0 || frame[2] != 0 || frame[3] != kStoreKeySize) {
      return std::nullopt;
    }
    keys.usable.emplace_back(frame.subspan(4));
  }
  return std::optional<StoreKeys>(std::move(keys));
}

std::optional<bool> decode_forget_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() != 1 || (reply[0] != kNoneLeft && reply[0] != kSomeLeft)) return std::nullopt;
  return reply[0] == kNoneLeft;
}

}  // namespace pelmoran::store

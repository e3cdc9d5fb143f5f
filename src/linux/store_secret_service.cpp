#include "linux/store_secret_service.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/primitives.hpp"
#include "diag/diag.hpp"
#include "linux/folders.hpp"
#include "linux/helper_process.hpp"
#include "linux/keyring_key_reply.hpp"

namespace pelmoran::store {
namespace {

constexpr std::string_view kWho = "the keyring's helper";

// The helper's whole environment: only what reaches the user's session bus. GDBus finds the bus
// by DBUS_SESSION_BUS_ADDRESS, or else at $XDG_RUNTIME_DIR/bus; it authenticates by the process's
// uid, and neither it nor libsecret reads HOME or another file for that. Nothing else of the
// app's (no loader or library variable, no display that an autolaunch would start a bus on).
class HelperEnvironment {
 public:
  HelperEnvironment() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name))
        entries_.push_back(std::string(name) + "=" + value);
    }
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// The helper's reply to `request`, or nothing when it gave none: then one line says why.
std::optional<secret::SecretBytes> ask(const std::filesystem::path& helper,
                                       std::chrono::milliseconds timeout, KeyringRequest request) {
  const HelperEnvironment environment;
  const auto byte = static_cast<std::uint8_t>(request);
  auto reply = helper::exchange(
      {helper, {}, std::span(&byte, 1), environment.get(), kKeyringReplyLimit, timeout, kWho});
  if (!reply) {
    diag::report("keyring", "cannot reach the store key: " + reply.error());
    return std::nullopt;
  }
  return std::move(*reply);
}

// The keys; nothing when the service or the helper could not be reached.
std::optional<StoreKeys> find_keys(const std::filesystem::path& helper,
                                   std::chrono::milliseconds timeout, KeyringRequest request) {
  const auto reply = ask(helper, timeout, request);
  if (!reply) return std::nullopt;
  auto keys = decode_keys_reply(reply->span());
  if (!keys) {
    diag::report("keyring", "cannot reach the store key: " + helper::answered_garbage(kWho));
    return std::nullopt;
  }
  return std::move(*keys);
}

// The sizes that the format's 32-bit counts allow.
bool fits(std::size_t size) { return size < (std::size_t{1} << 32); }

}  // namespace

std::filesystem::path keyring_helper() { return folders::helper_folder() / kKeyringHelperName; }

bool forget_user_key(const std::filesystem::path& helper, std::chrono::milliseconds timeout) {
  const auto reply = ask(helper, timeout, KeyringRequest::kForget);
  if (!reply) return false;
  const auto none_left = decode_forget_reply(reply->span());
  if (!none_left) {
    diag::report("keyring", "cannot reach the store key: " + helper::answered_garbage(kWho));
    return false;
  }
  return *none_left;
}

std::expected<std::vector<std::uint8_t>, ProtectError> SecretServiceProtector::protect_bytes(
    std::string_view label, std::span<const std::uint8_t> plaintext) {
  if (!fits(label.size()) || !fits(plaintext.size())) {
    return std::unexpected(ProtectError::kRefused);
  }
  // The helper makes a key only when none is usable and nothing is locked.
  const auto keys = find_keys(helper_, timeout_, KeyringRequest::kFindOrMake);
  if (!keys || keys->usable.empty()) return std::unexpected(ProtectError::kKeyUnavailable);
  const secret::SecretBytes& key = keys->usable.front();

  std::array<std::uint8_t, crypto::kAes256GcmNonceSize> nonce{};
  random_.fill(nonce);
  const auto sealed = crypto::aes256gcm_seal(key.span(), nonce, crypto::as_bytes(label), plaintext);
  if (!sealed) return std::unexpected(ProtectError::kRefused);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

std::expected<secret::SecretBytes, ProtectError> SecretServiceProtector::unprotect_bytes(
    std::string_view label, std::span<const std::uint8_t> blob) {
  const auto keys = find_keys(helper_, timeout_, KeyringRequest::kFind);
  if (!keys) return std::unexpected(ProtectError::kKeyUnavailable);
  if (fits(label.size()) &&
      blob.size() >= crypto::kAes256GcmNonceSize + crypto::kAes256GcmTagSize) {
    const auto nonce = blob.first(crypto::kAes256GcmNonceSize);
    const auto sealed = blob.subspan(crypto::kAes256GcmNonceSize);
    for (const auto& key : keys->usable) {
      auto opened = crypto::aes256gcm_open(key.span(), nonce, crypto::as_bytes(label), sealed);
      if (opened) return std::move(*opened);
    }
  }
  // A locked key might be the one that opens it.
  if (keys->locked) return std::unexpected(ProtectError::kKeyUnavailable);
  return std::unexpected(ProtectError::kRefused);
}

}  // namespace pelmoran::store

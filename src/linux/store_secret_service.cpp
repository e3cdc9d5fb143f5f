#include "linux/store_secret_service.hpp"

#include <libsecret/secret.h>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "crypto/primitives.hpp"

namespace pelmoran::store {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "store-protection";
// What the keyring shows the user for the item.
constexpr const char* kItemLabel = "Pelmoran";

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.pelmoran.desktop.StoreKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

AttributesPtr key_attributes() {
  return AttributesPtr(secret_attributes_build(key_schema(), kPurposeAttribute, kPurpose, nullptr));
}

// A fresh proxy and session for every use rather than libsecret's shared one, so that a restarted
// keyring daemon is met anew instead of through a stale session.
ServicePtr open_service() {
  GError* error = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  return service;
}

struct Keys {
  std::vector<secret::SecretBytes> usable;  // every unlocked item's key; more than one after a race
  bool locked = false;                      // some item, or the default collection, is locked
};

bool default_collection_unlocked(SecretService* service) {
  GError* error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  return collection && !secret_collection_get_locked(collection.get());
}

// Locked items are listed too but never unlocked: unlocking would prompt.
std::optional<Keys> find_keys(SecretService* service) {
  const auto attributes = key_attributes();
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      service, key_schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  if (error != nullptr) {
    g_error_free(error);
    g_list_free_full(items, g_object_unref);
    return std::nullopt;
  }
  Keys keys;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    ValuePtr value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
    if (!value) {
      keys.locked = true;
      continue;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // A value of another size can open nothing: as good as no key.
    if (length == kKeySize) {
      keys.usable.emplace_back(
          std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)));
    }
  }
  g_list_free_full(items, g_object_unref);
  // Without a visible item, a locked or missing default collection may still hold the key.
  if (keys.usable.empty() && !keys.locked && !default_collection_unlocked(service)) {
    keys.locked = true;
  }
  return keys;
}

std::optional<secret::SecretBytes> create_key(SecretService* service, Random& random) {
  GError* error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;

  secret::SecretBytes key(kKeySize);
  random.fill(key.span());
  // libsecret copies the bytes into memory of its own that it wipes.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                  static_cast<gssize>(key.size()), "application/octet-stream"));
  const auto attributes = key_attributes();
  // No replace: a racing process adds a second item, and opening tries every key.
  ItemPtr item(secret_item_create_sync(collection.get(), key_schema(), attributes.get(), kItemLabel,
                                       value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  if (!item) return std::nullopt;
  return key;
}

// The sizes that the format's 32-bit counts allow.
bool fits(std::size_t size) { return size < (std::size_t{1} << 32); }

}  // namespace

bool forget_user_key() {
  const ServicePtr service = open_service();
  if (!service) return false;
  const auto attributes = key_attributes();
  GError* error = nullptr;
  // Only unlocked items go; it never prompts.
  (void)secret_service_clear_sync(service.get(), key_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  GList* left = secret_service_search_sync(service.get(), key_schema(), attributes.get(),
                                           SECRET_SEARCH_ALL, nullptr, &error);
  const bool none_left = error == nullptr && left == nullptr;
  if (error != nullptr) g_error_free(error);
  g_list_free_full(left, g_object_unref);
  return none_left;
}

std::expected<std::vector<std::uint8_t>, ProtectError> SecretServiceProtector::protect_bytes(
    std::string_view label, std::span<const std::uint8_t> plaintext) {
  if (!fits(label.size()) || !fits(plaintext.size())) {
    return std::unexpected(ProtectError::kRefused);
  }
  const ServicePtr service = open_service();
  if (!service) return std::unexpected(ProtectError::kKeyUnavailable);
  auto keys = find_keys(service.get());
  if (!keys) return std::unexpected(ProtectError::kKeyUnavailable);
  std::optional<secret::SecretBytes> key;
  if (!keys->usable.empty()) {
    key = std::move(keys->usable.front());
  } else if (!keys->locked) {
    key = create_key(service.get(), random_);
  }
  if (!key) return std::unexpected(ProtectError::kKeyUnavailable);

  std::array<std::uint8_t, crypto::kAes256GcmNonceSize> nonce{};
  random_.fill(nonce);
  const auto sealed =
      crypto::aes256gcm_seal(key->span(), nonce, crypto::as_bytes(label), plaintext);
  if (!sealed) return std::unexpected(ProtectError::kRefused);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

std::expected<secret::SecretBytes, ProtectError> SecretServiceProtector::unprotect_bytes(
    std::string_view label, std::span<const std::uint8_t> blob) {
  const ServicePtr service = open_service();
  if (!service) return std::unexpected(ProtectError::kKeyUnavailable);
  const auto keys = find_keys(service.get());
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

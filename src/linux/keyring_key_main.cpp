// The keyring's helper: the store key's items in the Secret Service, in a process of its own, so
// that the app maps neither libsecret nor the libgcrypt that its encrypted session brings, and
// keeps no copy of the key that libsecret makes. It finds the keys (and makes one on request) or
// forgets them, as its one request byte on the socket that is its standard input asks, and
// answers there. It never prompts, and writes no file.
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>

#include "linux/fd.hpp"
#include "linux/helper_process.hpp"
#include "linux/keyring_key_reply.hpp"
#include "random/random.hpp"

namespace pelmoran::store {
namespace {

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

// A proxy and session of its own rather than libsecret's shared one: the process serves one
// request, and a restarted keyring daemon is met anew.
ServicePtr open_service() {
  GError* error = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  return service;
}

CollectionPtr default_collection(SecretService* service) {
  GError* error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  return collection;
}

bool default_collection_unlocked(SecretService* service) {
  const CollectionPtr collection = default_collection(service);
  return collection && !secret_collection_get_locked(collection.get());
}

// Locked items are listed too but never unlocked: unlocking would prompt.
std::optional<StoreKeys> find_keys(SecretService* service) {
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
  StoreKeys keys;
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
    if (length == kStoreKeySize) {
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
  const CollectionPtr collection = default_collection(service);
  if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;

  secret::SecretBytes key(kStoreKeySize);
  random.fill(key.span());
  // libsecret copies the bytes into memory of its own that it wipes.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                  static_cast<gssize>(key.size()), "application/octet-stream"));
  const auto attributes = key_attributes();
  GError* error = nullptr;
  // No replace: a racing process adds a second item, and opening tries every key.
  ItemPtr item(secret_item_create_sync(collection.get(), key_schema(), attributes.get(), kItemLabel,
                                       value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  if (!item) return std::nullopt;
  return key;
}

std::optional<StoreKeys> keys_for(KeyringRequest request) {
  const ServicePtr service = open_service();
  if (!service) return std::nullopt;
  auto keys = find_keys(service.get());
  if (keys && request == KeyringRequest::kFindOrMake && keys->usable.empty() && !keys->locked) {
    SystemRandom random;
    if (auto key = create_key(service.get(), random)) keys->usable.push_back(std::move(*key));
  }
  return keys;
}

// Only unlocked items go; it never prompts. True when none is left.
bool forget_keys() {
  const ServicePtr service = open_service();
  if (!service) return false;
  const auto attributes = key_attributes();
  GError* error = nullptr;
  (void)secret_service_clear_sync(service.get(), key_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  error = nullptr;
  GList* left = secret_service_search_sync(service.get(), key_schema(), attributes.get(),
                                           SECRET_SEARCH_ALL, nullptr, &error);
  const bool none_left = error == nullptr && left == nullptr;
  if (error != nullptr) g_error_free(error);
  g_list_free_full(left, g_object_unref);
  return none_left;
}

}  // namespace
}  // namespace pelmoran::store

#if defined(__SANITIZE_THREAD__) && defined(PELMORAN_TSAN_SUPPRESSIONS)
extern "C" const char* __tsan_default_options() {
  return "suppressions=" PELMORAN_TSAN_SUPPRESSIONS;
}
#endif

int main(int argc, char**) {
  using namespace pelmoran;
  helper::settle_in();
  if (argc != 1) return 2;
  std::uint8_t byte = 0;
  ssize_t n = ::recv(STDIN_FILENO, &byte, 1, 0);
  while (n < 0 && errno == EINTR) n = ::recv(STDIN_FILENO, &byte, 1, 0);
  const auto request = n == 1 ? store::decode_keyring_request(byte) : std::nullopt;
  if (!request) return 2;
  secret::SecretBytes reply;
  if (*request == store::KeyringRequest::kForget) {
    reply = store::encode_forget_reply(store::forget_keys());
  } else {
    const auto keys = store::keys_for(*request);
    reply = keys ? store::encode_keys_reply(*keys) : store::encode_unreached_reply();
  }
  // The app stops reading at its bound, and the helper dies with it.
  const bool sent = io::send_all(STDIN_FILENO, reply.span(), io::kNoDeadline);
  reply.clear();
  // Without exit's handlers: GDBus's thread still runs, and nothing at exit may turn an answer
  // already sent into a failure.
  ::_exit(sent ? 0 : 1);
}

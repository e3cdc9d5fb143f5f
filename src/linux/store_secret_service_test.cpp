/*
 * Runs the protector against a real gnome-keyring-daemon through the built keyring helper. The
 * session bus is shared by the whole process through a global environment, while each test starts
 * its own daemon over a fresh temporary home. The tests cover the blob's layout and round trip,
 * the refusal of any changed blob or label, and that a locked or absent keyring is kKeyUnavailable
 * and leaves sealed files in place. They also cover what forget_user_key removes.
 */
#include "linux/store_secret_service.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform_key.hpp"
#include "quick/record_store.hpp"
#include "random/random.hpp"
#include "support/keyring_session.hpp"
#include "support/session_bus_environment.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

// The failure of a call, or none when it succeeded: a regression that succeeds fails the test
// instead of reading the error of a value.
template <class T>
std::optional<ProtectError> error_of(const std::expected<T, ProtectError>& result) {
  // Only a failure gives a value, so comparing with an error code cannot pass on a success.
  if (result) return std::nullopt;
  return result.error();
}

namespace fs = std::filesystem;
using testing::KeyringDaemon;
using testing::PrivateSessionBus;

// Registered during static initialisation, before any test runs; GoogleTest takes ownership of the
// environment, and the pointer is kept only so the call has somewhere to go.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Another item of the key beside the first, as a process racing the first seal makes one.
bool add_racing_key() {
  // Written straight through libsecret, not through the helper, so that the keyring holds a second
  // key item beside the one the first seal made.
  SecretSchema schema{};
  schema.name = "com.pelmoran.desktop.StoreKey";
  schema.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // Each step runs only if the one before gave an object, so the first failure leaves its GError
  // in error and the later calls are skipped; at most one error is ever set.
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  SecretCollection* collection = service == nullptr ? nullptr
                                                    : secret_collection_for_alias_sync(
                                                          service, SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, nullptr, &error);
  const std::string key(32, 'k');
  SecretValue* value =
      secret_value_new(key.data(), static_cast<gssize>(key.size()), "application/octet-stream");
  GHashTable* attributes = secret_attributes_build(&schema, "purpose", "store-protection", nullptr);
  SecretItem* item = collection == nullptr
                         ? nullptr
                         : secret_item_create_sync(collection, &schema, attributes, "Pelmoran",
                                                   value, SECRET_ITEM_CREATE_NONE, nullptr, &error);
  // Taken before the releases below, which drop every reference made here in reverse order;
  // attributes and value are always made, so they are always released.
  const bool made = item != nullptr;
  if (item != nullptr) g_object_unref(item);
  g_hash_table_unref(attributes);
  secret_value_unref(value);
  if (collection != nullptr) g_object_unref(collection);
  if (service != nullptr) g_object_unref(service);
  if (error != nullptr) g_error_free(error);
  return made;
}

constexpr std::string_view kLabel = kRecordStoreLabel;

// Shares its name with libsecret's SecretService type: below this point the unqualified name means
// the fixture, so add_racing_key must stay above it or qualify the library type.
struct SecretService : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(testing::SessionBusEnvironment::bus->ready()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon did not start";
  }

  // Declared before protector, which keeps a reference to it, and home before keyring, which is
  // built on its path: members are built in this order and destroyed in the reverse one.
  SystemRandom random;
  SecretServiceProtector protector{random, PELMORAN_KEYRING_HELPER};
  testing::TempFolder home{"pelmoran-keyring"};
  KeyringDaemon keyring{*testing::SessionBusEnvironment::bus, home.path()};
};

TEST_F(SecretService, RoundTripAcrossInstancesAndDaemonRestarts) {
  for (const std::string_view text : {"", "x", "{\"v\":2,\"account_id\":\"a\"}"}) {
    const auto blob = protector.protect_bytes(kLabel, bytes(text));
    ASSERT_TRUE(blob) << text;
    // 28 is the 12-byte nonce plus the 16-byte tag; the empty text gives exactly 28 and "x" gives
    // 29.
    EXPECT_EQ(blob->size(), 28 + text.size());
    const auto opened = protector.unprotect_bytes(kLabel, *blob);
    ASSERT_TRUE(opened) << text;
    EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), text);
  }
  const auto blob = *protector.protect_bytes(kLabel, bytes("kept"));
  // The key lives in the keyring, not in the protector: a new one after a restart opens it.
  keyring.stop();
  ASSERT_TRUE(keyring.start());
  SecretServiceProtector other{random, PELMORAN_KEYRING_HELPER};
  EXPECT_TRUE(other.unprotect_bytes(kLabel, blob));
}

TEST_F(SecretService, AnythingButTheExactBlobAndLabelIsRefused) {
  const auto blob = *protector.protect_bytes(kLabel, bytes("record json"));
  std::string changed(kLabel);
  // Flips the low bit of one character. This and the shorter, longer and empty labels are all
  // wrong associated data, so each must fail authentication as kRefused, not as an unavailable
  // key.
  changed[5] ^= 1;
  for (const std::string& label :
       {changed, std::string(kLabel.substr(1)), std::string(kLabel.substr(0, 31)),
        std::string(kLabel) + "x", std::string()}) {
    EXPECT_EQ(error_of(protector.unprotect_bytes(label, blob)), ProtectError::kRefused) << label;
  }
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() - 17, blob.size() - 1}) {
    auto flipped = blob;
    flipped[at] ^= 0x20;
    EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, flipped)), ProtectError::kRefused) << at;
  }
  // The empty and 27-byte inputs are shorter than nonce plus tag, so no key is tried, while the
  // other two reach the key and fail authentication. All four end as kRefused because the keyring
  // is unlocked.
  const std::vector<std::vector<std::uint8_t>> foreign = {
      {},
      std::vector<std::uint8_t>(blob.begin(), blob.end() - 1),
      std::vector<std::uint8_t>(27, 7),
      std::vector<std::uint8_t>(64, 0x5A)};
  for (const auto& f : foreign) {
    EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, f)), ProtectError::kRefused) << f.size();
  }
}

TEST_F(SecretService, LockedKeyringIsUnavailableAndTheRecordFileStays) {
  // The fake counts deletions, so the test can see that an unreachable keyring led to nothing
  // being deleted.
  auto key = std::make_shared<testing::FakePlatformKey>();
  auto shared = std::make_shared<SecretServiceProtector>(random, PELMORAN_KEYRING_HELPER);
  const StoreContext context{home / "data-folder" / std::string(kRecordFileName), nullptr, nullptr,
                             shared, key};
  const quick_store::QuickRecord record{2, "acct", "ten",  1700000000, 600,
                                        0, "UEs=", "U1c=", "VFc=",     std::nullopt};
  ASSERT_TRUE(save_record(*shared, context.record_path, record));
  const auto blob = *protector.protect_bytes(kLabel, bytes("x"));

  // With the collection locked, opening, sealing and loading all end as kKeyUnavailable rather
  // than kRefused.
  ASSERT_TRUE(keyring.lock());
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, blob)), ProtectError::kKeyUnavailable);
  EXPECT_EQ(error_of(protector.protect_bytes(kLabel, bytes("x"))), ProtectError::kKeyUnavailable);
  EXPECT_EQ(load_record(context).error(), NoRecord::kUnavailable);
  EXPECT_TRUE(fs::exists(context.record_path));
  EXPECT_EQ(key->deletions, 0);

  // Unlocked again at the next login, the record is there.
  keyring.stop();
  // The restarted daemon comes up unlocked, so the same context opens the same record again.
  ASSERT_TRUE(keyring.start());
  EXPECT_EQ(load_record(context).value(), record);
}

TEST_F(SecretService, AbsentServiceIsUnavailableAndTheRecordFileStays) {
  auto key = std::make_shared<testing::FakePlatformKey>();
  auto shared = std::make_shared<SecretServiceProtector>(random, PELMORAN_KEYRING_HELPER);
  const StoreContext context{home / "data-folder" / std::string(kRecordFileName), nullptr, nullptr,
                             shared, key};
  const quick_store::QuickRecord record{2, "a", "t", 1, 1, 0, "", "", "", std::nullopt};
  ASSERT_TRUE(save_record(*shared, context.record_path, record));
  const auto blob = *protector.protect_bytes(kLabel, bytes("x"));

  keyring.stop();
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, blob)), ProtectError::kKeyUnavailable);
  EXPECT_EQ(error_of(protector.protect_bytes(kLabel, bytes("x"))), ProtectError::kKeyUnavailable);
  EXPECT_EQ(load_record(context).error(), NoRecord::kUnavailable);
  EXPECT_TRUE(fs::exists(context.record_path));
  EXPECT_EQ(key->deletions, 0);
}

// Before any key exists, a locked keyring must not pass for one that has lost the key.
TEST_F(SecretService, LockedBeforeTheFirstKeyMakesNoKey) {
  ASSERT_TRUE(keyring.lock());
  const std::vector<std::uint8_t> someone_elses(40, 1);
  // The 40 bytes pass the length check but no key is usable, and the locked flag makes this
  // kKeyUnavailable. Sealing asks for a key to be made, which the helper does not do while
  // anything is locked.
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, someone_elses)),
            ProtectError::kKeyUnavailable);
  EXPECT_EQ(error_of(protector.protect_bytes(kLabel, bytes("x"))), ProtectError::kKeyUnavailable);
}

// An unlocked keyring without the key (a new login keyring, another user): the blob never opens.
TEST_F(SecretService, BlobFromAnotherKeyringIsRefused) {
  // The other daemon's keyring, in a fresh home, is unlocked but holds no key, so nothing is
  // locked and the open ends as kRefused.
  const auto blob = *protector.protect_bytes(kLabel, bytes("x"));
  keyring.stop();
  testing::TempFolder other_home{"pelmoran-keyring"};
  KeyringDaemon other{*testing::SessionBusEnvironment::bus, other_home.path()};
  ASSERT_TRUE(other.start());
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, blob)), ProtectError::kRefused);
}

// The clean-up run deletes every item of the key, a second one that a race made too: what was
// sealed never opens again, and the next seal makes a new key. A locked keyring keeps its items,
// and so does one that cannot be reached.
TEST_F(SecretService, ForgettingTheKeyLeavesNoItemAndNoBlobOpens) {
  const auto blob = *protector.protect_bytes(kLabel, bytes("x"));
  ASSERT_TRUE(keyring.lock());
  // Forgetting fails on a locked keyring and with the daemon stopped, and afterwards the original
  // key still opens the blob.
  EXPECT_FALSE(forget_user_key(PELMORAN_KEYRING_HELPER));
  keyring.stop();
  EXPECT_FALSE(forget_user_key(PELMORAN_KEYRING_HELPER));
  ASSERT_TRUE(keyring.start());
  ASSERT_TRUE(protector.unprotect_bytes(kLabel, blob)) << "a locked or absent keyring kept the key";

  ASSERT_TRUE(add_racing_key());
  // Both key items must go: the blob no longer opens, and a second forget finds nothing and still
  // reports true.
  EXPECT_TRUE(forget_user_key(PELMORAN_KEYRING_HELPER));
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, blob)), ProtectError::kRefused);
  EXPECT_TRUE(forget_user_key(PELMORAN_KEYRING_HELPER)) << "nothing left to forget";
  const auto fresh = protector.protect_bytes(kLabel, bytes("y"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(protector.unprotect_bytes(kLabel, *fresh));
}

}  // namespace
}  // namespace pelmoran::store

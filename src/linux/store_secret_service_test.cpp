#include "linux/store_secret_service.hpp"

#include <gtest/gtest.h>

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
  if (result) return std::nullopt;
  return result.error();
}

namespace fs = std::filesystem;
using testing::KeyringDaemon;
using testing::PrivateSessionBus;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kLabel = kRecordStoreLabel;

struct SecretService : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(testing::SessionBusEnvironment::bus->ready()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon did not start";
  }

  SystemRandom random;
  SecretServiceProtector protector{random};
  testing::TempFolder home{"pelmoran-keyring"};
  KeyringDaemon keyring{*testing::SessionBusEnvironment::bus, home.path()};
};

TEST_F(SecretService, RoundTripAcrossInstancesAndDaemonRestarts) {
  for (const std::string_view text : {"", "x", "{\"v\":2,\"account_id\":\"a\"}"}) {
    const auto blob = protector.protect_bytes(kLabel, bytes(text));
    ASSERT_TRUE(blob) << text;
    EXPECT_EQ(blob->size(), 28 + text.size());
    const auto opened = protector.unprotect_bytes(kLabel, *blob);
    ASSERT_TRUE(opened) << text;
    EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), text);
  }
  const auto blob = *protector.protect_bytes(kLabel, bytes("kept"));
  // The key lives in the keyring, not in the protector: a new one after a restart opens it.
  keyring.stop();
  ASSERT_TRUE(keyring.start());
  SecretServiceProtector other{random};
  EXPECT_TRUE(other.unprotect_bytes(kLabel, blob));
}

TEST_F(SecretService, AnythingButTheExactBlobAndLabelIsRefused) {
  const auto blob = *protector.protect_bytes(kLabel, bytes("record json"));
  std::string changed(kLabel);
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
  auto key = std::make_shared<testing::FakePlatformKey>();
  auto shared = std::make_shared<SecretServiceProtector>(random);
  const StoreContext context{home / "data-folder" / std::string(kRecordFileName), nullptr, nullptr,
                             shared, key};
  const quick_store::QuickRecord record{2, "acct", "ten",  1700000000, 600,
                                        0, "UEs=", "U1c=", "VFc=",     std::nullopt};
  ASSERT_TRUE(save_record(*shared, context.record_path, record));
  const auto blob = *protector.protect_bytes(kLabel, bytes("x"));

  ASSERT_TRUE(keyring.lock());
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, blob)), ProtectError::kKeyUnavailable);
  EXPECT_EQ(error_of(protector.protect_bytes(kLabel, bytes("x"))), ProtectError::kKeyUnavailable);
  EXPECT_EQ(load_record(context).error(), NoRecord::kUnavailable);
  EXPECT_TRUE(fs::exists(context.record_path));
  EXPECT_EQ(key->deletions, 0);

  // Unlocked again at the next login, the record is there.
  keyring.stop();
  ASSERT_TRUE(keyring.start());
  EXPECT_EQ(load_record(context).value(), record);
}

TEST_F(SecretService, AbsentServiceIsUnavailableAndTheRecordFileStays) {
  auto key = std::make_shared<testing::FakePlatformKey>();
  auto shared = std::make_shared<SecretServiceProtector>(random);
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
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, someone_elses)),
            ProtectError::kKeyUnavailable);
  EXPECT_EQ(error_of(protector.protect_bytes(kLabel, bytes("x"))), ProtectError::kKeyUnavailable);
}

// An unlocked keyring without the key (a new login keyring, another user): the blob never opens.
TEST_F(SecretService, BlobFromAnotherKeyringIsRefused) {
  const auto blob = *protector.protect_bytes(kLabel, bytes("x"));
  keyring.stop();
  testing::TempFolder other_home{"pelmoran-keyring"};
  KeyringDaemon other{*testing::SessionBusEnvironment::bus, other_home.path()};
  ASSERT_TRUE(other.start());
  EXPECT_EQ(error_of(protector.unprotect_bytes(kLabel, blob)), ProtectError::kRefused);
}

}  // namespace
}  // namespace pelmoran::store

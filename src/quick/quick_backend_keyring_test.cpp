// Start-up while the user's keyring cannot be reached must not take the record for gone: the
// record and the TPM key stay, and open once the keyring is back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_hello_provider.hpp"
#include "linux/store_secret_service.hpp"
#include "quick/quick_backend.hpp"
#include "quick/tss_platform_key.hpp"
#include "support/keyring_session.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;

TEST(KeyringAndTpm, StartUpWithTheKeyringStoppedKeepsRecordAndKey) {
  ::setenv("TSS2_LOG", "all+none", 0);
  testing::TempFolder folder{"pelmoran-keyring-tpm"};
  testing::PrivateSessionBus bus(folder.path());
  ASSERT_TRUE(bus.ready());
  testing::KeyringDaemon keyring(bus, folder / "home");
  ASSERT_TRUE(keyring.start());
  testing::SoftwareTpm tpm{folder / "tpm"};
  ASSERT_TRUE(tpm.running());

  SystemRandom random;
  const fs::path data = folder / "data";
  auto key = std::make_shared<tpm::TssPlatformKey>(tpm.tcti(), data / tpm::kKeyFileName);
  auto state = std::make_shared<QuickState>();
  state->store = {data / std::string(kRecordFileName),
                  std::make_shared<testing::FakeHelloProvider>(),
                  [](Task task) {
                    task();
                    return true;
                  },
                  std::make_shared<SecretServiceProtector>(random), key};
  state->set_random(std::make_shared<SystemRandom>());
  LinuxQuickBackend backend{state};
  ASSERT_TRUE(backend.start_keep({secret::SecretString("acct"), secret::SecretString("tenant"),
                                  secret::SecretString("vault secret"), secret::SecretString("pin"),
                                  secret::SecretString("refresh"), 1000, 600}));
  ASSERT_TRUE(fs::exists(state->store.record_path));

  keyring.stop();
  housekeep_tpm_key(*state);
  backend.backend_forget("acct");
  EXPECT_TRUE(std::holds_alternative<quick::TakeFailed>(
      backend.take_with_pin("acct", "pin", std::nullopt, 1010)));
  EXPECT_TRUE(fs::exists(state->store.record_path));
  EXPECT_TRUE(key->key_exists());

  ASSERT_TRUE(keyring.start());
  auto outcome = backend.take_with_pin("acct", "pin", std::nullopt, 1010);
  ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
  EXPECT_EQ(std::get<quick::TakeOk>(outcome).secret.view(), "vault secret");

  // With the keyring up and no record, start-up deletes the key that nothing needs.
  fs::remove(state->store.record_path);
  housekeep_tpm_key(*state);
  EXPECT_FALSE(key->key_exists());
}

}  // namespace
}  // namespace pelmoran::store

// The backend over a real Secret Service and a real TPM (swtpm). While the user's keyring cannot
// be reached, start-up and takes must not take the record for gone: the record and the TPM key
// stay, and open once the keyring is back. A forget, though, is never put off.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_hello_provider.hpp"
#include "linux/store_secret_service.hpp"
#include "quick/handler.hpp"
#include "quick/helper_platform_key.hpp"
#include "quick/quick_backend.hpp"
#include "support/keyring_session.hpp"
#include "support/session_bus_environment.hpp"
#include "support/swtpm.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeep =
    R"({"op":"keep","accountId":"acct","secret":"vault secret","verifier":"pin",)"
    R"("restart":true,"tenantId":"tenant","refreshToken":"refresh","limitSecs":600})";
constexpr std::string_view kGone = R"({"gone":true})";
constexpr std::string_view kNotNow = R"({"gone":true,"locked":true})";

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);

struct KeyringAndTpm : ::testing::Test {
  static void SetUpTestSuite() { ::setenv("TSS2_LOG", "all+none", 0); }
  void SetUp() override {
    ASSERT_TRUE(testing::SessionBusEnvironment::bus->ready());
    ASSERT_TRUE(keyring.start());
    ASSERT_TRUE(tpm.running());
  }

  std::string ask(std::string_view body) {
    const quick::QuickContext context{*state->keeper, [] { return std::uint64_t{1010}; }, &backend,
                                      std::nullopt};
    return std::string(quick::write_reply(quick::handle_quick_request(context, body)).view());
  }
  bool record_exists() const { return fs::exists(state->store.record_path); }

  testing::TempFolder folder{"pelmoran-keyring-tpm"};
  testing::KeyringDaemon keyring{*testing::SessionBusEnvironment::bus, folder / "home"};
  testing::SoftwareTpm tpm{folder / "tpm"};
  SystemRandom random;
  fs::path data = folder / "data";
  std::shared_ptr<tpm::HelperPlatformKey> key = std::make_shared<tpm::HelperPlatformKey>(
      PELMORAN_TPM_HELPER, tpm.tcti(), data / tpm::kKeyFileName);
  std::shared_ptr<QuickState> state = [this] {
    auto s = std::make_shared<QuickState>();
    s->store = {data / std::string(kRecordFileName), std::make_shared<testing::FakeHelloProvider>(),
                [](Task task) {
                  task();
                  return true;
                },
                std::make_shared<SecretServiceProtector>(random, PELMORAN_KEYRING_HELPER), key};
    s->set_random(std::make_shared<SystemRandom>());
    return s;
  }();
  LinuxQuickBackend backend{state};
};

TEST_F(KeyringAndTpm, StartUpAndTakesWithTheKeyringAwayKeepRecordAndKey) {
  ASSERT_TRUE(backend.start_keep(backend.state().keeper->hold(),
                                 {secret::SecretString("acct"), secret::SecretString("tenant"),
                                  secret::SecretString("vault secret"), secret::SecretString("pin"),
                                  secret::SecretString("refresh"), 1000, 600}));
  ASSERT_TRUE(record_exists());

  keyring.stop();
  housekeep_tpm_key(*state);
  EXPECT_EQ(ask(R"({"op":"take","accountId":"acct","verifier":"pin"})"), kNotNow);
  EXPECT_TRUE(record_exists());
  EXPECT_TRUE(key->key_exists());

  ASSERT_TRUE(keyring.start());
  auto outcome =
      backend.take_with_pin("acct", "pin", std::nullopt, 1010, backend.state().keeper->epoch());
  ASSERT_TRUE(std::holds_alternative<quick::TakeOk>(outcome));
  EXPECT_EQ(std::get<quick::TakeOk>(outcome).secret.view(), "vault secret");
  EXPECT_EQ(load_record(state->store)->tries, 0u);

  // With the keyring up and no record, start-up deletes the key that nothing needs.
  fs::remove(state->store.record_path);
  housekeep_tpm_key(*state);
  EXPECT_FALSE(key->key_exists());
}

TEST_F(KeyringAndTpm, ForgetsWithTheKeyringLockedLeaveNoKeyAndNoRecord) {
  const struct {
    const char* name;
    std::vector<std::string_view> requests;
  } cases[] = {
      {"the fifth wrong PIN at the kept entry",
       std::vector<std::string_view>(5, R"({"op":"take","accountId":"acct","verifier":"nope"})")},
      {"the page's forget", {R"({"op":"forget","accountId":"acct"})"}},
  };
  // The look that the app makes at start-up: a keep answers from what it found.
  ASSERT_TRUE(backend.backend_tpm_usable());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ask(kKeep), R"({"lasts":"restart"})");
    ASSERT_TRUE(record_exists());
    ASSERT_TRUE(key->key_exists());
    ASSERT_TRUE(keyring.lock());
    // Locked, the record answers "not now" and stays.
    quick::clear_kept_entry(state->keeper->entry());
    EXPECT_EQ(ask(R"({"op":"take","accountId":"acct","verifier":"pin"})"), kNotNow);
    EXPECT_TRUE(record_exists());
    ASSERT_TRUE(quick::write_kept_entry(
        state->keeper->entry(), {secret::SecretString("acct"), secret::SecretString("vault secret"),
                                 secret::SecretString("pin"), 0, 1000, 600}));

    for (const auto request : c.requests) (void)ask(request);
    EXPECT_FALSE(quick::read_kept_entry(state->keeper->entry()));
    EXPECT_FALSE(key->key_exists());
    EXPECT_FALSE(record_exists());

    // Once the keyring opens, nothing gives the PIN more tries.
    keyring.stop();
    ASSERT_TRUE(keyring.start());
    EXPECT_EQ(ask(R"({"op":"take","accountId":"acct","verifier":"pin"})"), kGone);
  }
}

}  // namespace
}  // namespace pelmoran::store

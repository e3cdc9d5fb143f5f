// The prox handler writing back through the program's own settings file: the rest of the file
// survives, and a file that exists but cannot be read is never replaced.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fakes/fake_prox_core.hpp"
#include "linux/settings_file.hpp"
#include "prox_page/handler.hpp"

namespace pelmoran::prox_page {
namespace {

namespace fs = std::filesystem;

// A ProxService whose parts are public fields, so tests can set the fake core directly and read
// back what the handler did; saving a pairing only keeps a clone of its record in fake.saved.
class Service final : public ProxService {
 public:
  // Always false here, so the service never counts as stopped during these tests.
  bool stopped() const override { return false; }
  ext_unlock::PhoneUnlockState& shared() override { return shared_state; }
  std::mutex& proximity_lock() override { return lock; }
  ProxCore& core() override { return fake; }
  SettingsWrites& settings_writes() override { return writes; }
  std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) override {
    return fake.seal_pairing(record);
  }
  void save_pairing(const proximity::DeferredPairingSave& save) override {
    fake.saved = save.record.clone();
  }

  ext_unlock::PhoneUnlockState shared_state;
  std::mutex lock;
  testing::FakeProxCore fake;
  SettingsWrites writes;
};

class ProxSettingsFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the pattern in place, so each test gets its own fresh folder,
  // and TearDown removes it with everything in it.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelmoran-prox-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ / "settings.json";
    endpoint_.service = [this] { return &service_; };
    // The clock stays at 0 for the whole test.
    endpoint_.monotonic_ms = [] { return std::int64_t{0}; };
    endpoint_.computer_name = [] { return std::optional<std::string>("DESK"); };
    // Settings writes go straight to the real settings code at path_; the result is dropped, so
    // tests judge the outcome by reading the file back.
    endpoint_.update_settings = [this](const std::function<void(settings::Settings&)>& change) {
      (void)settings::update_settings(path_, change);
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path path_;
  Service service_;
  ProxEndpoint endpoint_;
};

// Every field of the stored settings must come back unchanged except phone_nearby, which unpairing
// resets.
TEST_F(ProxSettingsFile, UnpairClearsOnlyPhoneNearby) {
  settings::Settings stored{
      "https://vault.example", true, true, true,
      settings::PhoneNearby{std::string(32, 'a'), 30, 20, std::nullopt, true, false}};
  ASSERT_TRUE(settings::save_settings(path_, stored));
  const ProxReply reply = handle_prox_request(endpoint_, ProxUnpair{});
  EXPECT_EQ(reply.status, 200);
  stored.phone_nearby.reset();
  EXPECT_EQ(settings::load_settings(path_).settings, stored);
}

// No file exists before the request; the far margin of 19 from the fake pairing record must reach
// the new file, and the vault address stays unset.
TEST_F(ProxSettingsFile, AMissingFileIsCreatedWithTheNewSettings) {
  proximity::PcPairingRecord record;
  record.far_margin_db = 19;
  service_.fake.pairing_record = std::move(record);
  EXPECT_EQ(handle_prox_request(endpoint_, ProxSet{}).status, 200);
  const auto loaded = settings::load_settings(path_);
  ASSERT_EQ(loaded.status, settings::LoadStatus::kLoaded);
  ASSERT_TRUE(loaded.settings.phone_nearby.has_value());
  EXPECT_EQ(loaded.settings.phone_nearby->far_margin_db, 19);
  EXPECT_EQ(loaded.settings.vault_address, std::nullopt);
}

TEST_F(ProxSettingsFile, AFileThatCannotBeReadIsLeftAlone) {
  // As root every permission check passes: a folder in the file's place stands for a file that
  // exists and cannot be read.
  fs::create_directories(path_ / "inside");
  // The request still answers 200, with an empty object as its body.
  const ProxReply reply = handle_prox_request(endpoint_, ProxUnpair{});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(std::string(write_answer_body(reply.body).view()), "{}");
  // The folder is untouched, and neither a .tmp nor a .bad file is left beside it.
  EXPECT_TRUE(fs::is_directory(path_ / "inside"));
  EXPECT_FALSE(fs::exists(root_ / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "settings.json.bad"));
}

}  // namespace
}  // namespace pelmoran::prox_page

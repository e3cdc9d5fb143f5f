/*
 * Exercises run_set_vault_address and decode_command without a display. FakeHost records each host
 * call as a text event, so tests compare the exact order of probe, window looks, destroy, sleeps,
 * posts and opens. A temporary XDG config and data home holds the real settings and store files
 * that the command reads and deletes. Cases cover refusals before the store, first and repeated
 * origins, a window that never closes, a failed open, unsavable settings, a nested call and the
 * decode table.
 */
#include "shell/set_vault_address.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "linux/folders.hpp"
#include "linux/settings_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::shell {
namespace {

namespace fs = std::filesystem;
using probe::ProbeOutcome;

// Windows as a list of events; the vault window goes away after `looks_until_gone` looks
// following the destroy request (never, when negative).
class FakeHost final : public CommandHost {
 public:
  ProbeOutcome outcome = ProbeOutcome::kVault;
  bool window = false;
  // The vault window vanishes on the first look whose count after destroy exceeds this. With 2,
  // looks one and two still see it and look three finds it gone.
  int looks_until_gone = 0;
  bool open_succeeds = true;
  // Runs inside probe_vault, while the outer call already holds the single-flight flag.
  std::function<void()> during_probe;

  std::vector<std::string> events;
  // Posted work is kept, not run, so a test decides whether and when it runs.
  std::vector<std::function<void()>> posted;
  int looks_after_destroy = 0;
  int sleeps = 0;

  bool vault_window_exists() override {
    events.push_back("exists");
    // Only looks after destroy_vault_window count toward the window going away; the first look,
    // before destroy, never changes it.
    if (destroyed_) {
      ++looks_after_destroy;
      if (looks_until_gone >= 0 && looks_after_destroy > looks_until_gone) window = false;
    }
    return window;
  }
  void destroy_vault_window() override {
    events.push_back("destroy");
    destroyed_ = true;
  }
  bool open_vault_window(const url::Url& vault_url) override {
    events.push_back("open " + vault_url.href());
    return open_succeeds;
  }
  void close_setup_window() override { events.push_back("close setup"); }
  void post(std::function<void()> work) override {
    events.push_back("post");
    posted.push_back(std::move(work));
  }
  ProbeOutcome probe_vault(const url::Url& vault_url) override {
    events.push_back("probe " + vault_url.href());
    if (during_probe) during_probe();
    return outcome;
  }
  void sleep(std::chrono::milliseconds duration) override {
    events.push_back("sleep " + std::to_string(duration.count()));
    ++sleeps;
  }

 private:
  bool destroyed_ = false;
};

// Gives the settings a non-empty phone_nearby entry, so a test can see whether the command cleared
// it.
settings::PhoneNearby a_pairing() {
  settings::PhoneNearby pairing;
  pairing.pairing_id = "pairing-1";
  pairing.far_margin_db = 6;
  return pairing;
}

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Settings and store files in a private folder for each test.
class SetVaultAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    // Read after XDG_DATA_HOME points into home_, so touched store files land in this test's own
    // folder.
    data_ = *folders::local_data_folder();
  }

  static void store(const settings::Settings& s) {
    ASSERT_TRUE(settings::save_settings(settings::settings_path(), s));
  }
  static settings::Settings stored() {
    return settings::load_settings(settings::settings_path()).settings;
  }
  // Returns 0 when the settings file is missing. A changed inode shows the file was written anew
  // rather than left alone.
  static ino_t settings_inode() {
    struct stat st {};
    return ::stat(settings::settings_path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testing::TempFolder home_;
  fs::path data_;
  // Cover the two variables that SetUp overwrites.
  testing::ScopedEnv config_{"XDG_CONFIG_HOME"};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME"};
};

// The first five addresses fail check_vault_address before any host call. The last two pass it and
// fail only at the probe. No case creates the settings file.
TEST_F(SetVaultAddress, RefusalsBeforeTheStoreChangeNothing) {
  struct Case {
    std::string address;
    ProbeOutcome outcome;
    std::string code;
    bool probed;
  };
  const Case cases[] = {
      {"", ProbeOutcome::kVault, "empty", false},
      {"   ", ProbeOutcome::kVault, "empty", false},
      {"http://vault.example.org", ProbeOutcome::kVault, "not_https", false},
      {"vault .example", ProbeOutcome::kVault, "malformed", false},
      {"user@vault.example.org", ProbeOutcome::kVault, "extra_parts", false},
      {"vault.example.org", ProbeOutcome::kUnreachable, "unreachable", true},
      {"vault.example.org", ProbeOutcome::kNotVault, "not_vault", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " -> " + c.code);
    FakeHost host;
    host.window = true;
    host.outcome = c.outcome;
    EXPECT_EQ(run_set_vault_address(c.address, host), c.code);
    // The bare "vault.example.org" is probed as its https form with a trailing slash.
    const std::vector<std::string> probe_only{"probe https://vault.example.org/"};
    EXPECT_EQ(host.events, c.probed ? probe_only : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(settings::settings_path()));
  }
}

// A first origin counts as changed: close_quits_app and phone_nearby are cleared, autostart_set is
// kept, and both the .bin and .tmp files of each phone-nearby store are expected gone.
TEST_F(SetVaultAddress, FirstOriginClearsWhatBelongedToNoVault) {
  settings::Settings before;
  before.close_quits_app = true;
  before.autostart_set = true;
  before.phone_nearby = a_pairing();
  store(before);
  for (const char* name :
       {"phone-nearby-ext.bin", "phone-nearby-ext.tmp", "phone-nearby.bin", "phone-nearby.tmp"}) {
    touch(data_ / name);
  }

  FakeHost host;
  // window stays false, so the single look before destroy ends the window step.
  EXPECT_EQ(run_set_vault_address("vault.example.org", host), std::nullopt);

  // No window existed: no destroy and no wait; the wipe is posted before the window is asked for.
  EXPECT_EQ(host.events,
            (std::vector<std::string>{"probe https://vault.example.org/", "exists", "post",
                                      "open https://vault.example.org/", "close setup"}));
  ASSERT_EQ(host.posted.size(), 1u);
  host.posted[0]();  // the stand-ins take the wipe without complaint

  const auto after = stored();
  EXPECT_EQ(after.vault_address, "https://vault.example.org");
  EXPECT_EQ(after.close_quits_app, std::nullopt);
  EXPECT_EQ(after.phone_nearby, std::nullopt);
  EXPECT_TRUE(after.autostart_set);
  for (const char* name :
       {"phone-nearby-ext.bin", "phone-nearby-ext.tmp", "phone-nearby.bin", "phone-nearby.tmp"}) {
    EXPECT_FALSE(fs::exists(data_ / name)) << name;
  }
}

// ":443" is the https default port, so the origin equals the stored one and nothing counts as
// changed.
TEST_F(SetVaultAddress, SameOriginAgainReplacesTheWindowAndWipesNothing) {
  settings::Settings before;
  before.vault_address = "https://vault.example.org";
  before.close_quits_app = false;
  before.phone_nearby = a_pairing();
  store(before);
  touch(data_ / "phone-nearby-ext.bin");
  touch(data_ / "phone-nearby.bin");
  const ino_t inode_before = settings_inode();

  FakeHost host;
  host.window = true;
  host.looks_until_gone = 2;
  EXPECT_EQ(run_set_vault_address("https://vault.example.org:443", host), std::nullopt);

  // Trace with looks_until_gone = 2: the look before destroy sees the window, looks one and two
  // after it still see it and each is followed by a sleep, and look three finds it gone. So there
  // are two sleeps, then the open.
  EXPECT_EQ(host.events,
            (std::vector<std::string>{"probe https://vault.example.org/", "exists", "destroy",
                                      "exists", "sleep 50", "exists", "sleep 50", "exists",
                                      "open https://vault.example.org/", "close setup"}));
  EXPECT_TRUE(host.posted.empty());
  // update_settings rewrites the file even when the lambda leaves every field equal.
  EXPECT_NE(settings_inode(), inode_before) << "the file is written even when nothing changed";
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(fs::exists(data_ / "phone-nearby-ext.bin"));
  EXPECT_TRUE(fs::exists(data_ / "phone-nearby.bin"));
}

// With looks_until_gone = -1 the window never goes: the loop runs all 80 looks, each followed by a
// 50 ms sleep, and the open still happens.
TEST_F(SetVaultAddress, WindowThatNeverGoesIsWaitedForEightyLooksThenShown) {
  FakeHost host;
  host.window = true;
  host.looks_until_gone = -1;
  EXPECT_EQ(run_set_vault_address("vault.example.org", host), std::nullopt);

  EXPECT_EQ(host.looks_after_destroy, kWindowWaitLooks);
  EXPECT_EQ(host.sleeps, kWindowWaitLooks);
  EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "sleep 50"), kWindowWaitLooks);
  // The wait ends on a sleep, without a further look; the open then finds the old window.
  const auto open =
      std::find(host.events.begin(), host.events.end(), "open https://vault.example.org/");
  ASSERT_NE(open, host.events.end());
  // The post comes after the wait because this first origin counts as changed, and the wipe is
  // posted only after the window step.
  EXPECT_EQ(*(open - 1), "post");
  EXPECT_EQ(*(open - 2), "sleep 50");
  EXPECT_EQ(host.events.back(), "close setup");
  EXPECT_EQ(stored().vault_address, "https://vault.example.org");
}

// The open fails after the settings were written and the wipe posted, so the call reports
// save_failed yet keeps the address. The setup window is never closed.
TEST_F(SetVaultAddress, FailedOpenKeepsTheStoredAddressAndTheSetupWindow) {
  FakeHost host;
  host.open_succeeds = false;
  EXPECT_EQ(run_set_vault_address("vault.example.org", host), "save_failed");
  EXPECT_EQ(host.events.back(), "open https://vault.example.org/");
  EXPECT_EQ(host.posted.size(), 1u);
  EXPECT_EQ(stored().vault_address, "https://vault.example.org");

  // The address is stored, so trying again is no change.
  FakeHost again;
  // The stored origin now matches, so nothing is posted the second time.
  EXPECT_EQ(run_set_vault_address("vault.example.org", again), std::nullopt);
  EXPECT_TRUE(again.posted.empty());
}

TEST_F(SetVaultAddress, UnsavableSettingsTouchNoWindow) {
  // The configuration folder cannot be made: a file stands where it should be.
  touch(settings::settings_path().parent_path());
  FakeHost host;
  host.window = true;
  EXPECT_EQ(run_set_vault_address("vault.example.org", host), "save_failed");
  EXPECT_EQ(host.events, std::vector<std::string>{"probe https://vault.example.org/"});
}

// The inner call starts from within the outer call's probe, while the flag is held. It returns
// save_failed without a single host event, and the outer call's address is the one stored.
TEST_F(SetVaultAddress, SecondCallWhileOneRunsIsRefused) {
  FakeHost inner;
  std::optional<std::string> inner_result = "not run";
  FakeHost outer;
  outer.during_probe = [&] { inner_result = run_set_vault_address("vault.example.org", inner); };

  EXPECT_EQ(run_set_vault_address("other.example.org", outer), std::nullopt);
  EXPECT_EQ(inner_result, "save_failed");
  EXPECT_TRUE(inner.events.empty()) << "the refused call does nothing";
  EXPECT_EQ(stored().vault_address, "https://other.example.org");

  // Released after the first call ended, on a refusal as well as on success.
  FakeHost refused;
  // The outer call released the flag on return. This refusal at the address check must release it
  // too, or the next call would be refused.
  EXPECT_EQ(run_set_vault_address("", refused), "empty");
  FakeHost later;
  EXPECT_EQ(run_set_vault_address("vault.example.org", later), std::nullopt);
}

// Only the setup page inside window "setup" may call; a query string on the page is still
// accepted. The decoder passes the address through as given, so " a b " and "" come back
// unchanged; check_vault_address judges them later.
TEST(DecodeCommand, AcceptsOnlyTheSetupPageAndAWellFormedCall) {
  constexpr std::string_view kPage = "pelmoran://localhost/index.html";
  constexpr std::string_view kCall = R"({"cmd":"set_vault_address","args":{"address":" a b "}})";
  constexpr std::string_view kNotAllowed = "command not allowed";
  constexpr std::string_view kNotFound = "command not found";
  constexpr std::string_view kBadArgs = "invalid args `address` for command `set_vault_address`";
  struct Case {
    std::string_view uri;
    bool in_setup;
    std::string_view message;
    std::expected<std::string, std::string> expected;
  };
  const auto refused = [](std::string_view text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {kPage, true, kCall, " a b "},
      {"pelmoran://localhost/index.html?prefill=x", true, kCall, " a b "},
      // Who calls.
      {kPage, false, kCall, refused(kNotAllowed)},
      {"https://vault.example.org/app/", true, kCall, refused(kNotAllowed)},
      {"pelmoran://localhost.evil.example/index.html", true, kCall, refused(kNotAllowed)},
      {"", true, kCall, refused(kNotAllowed)},
      {"https://vault.example.org/", false, "not json", refused(kNotAllowed)},
      // What is called.
      {kPage, true, "", refused(kNotFound)},
      {kPage, true, "not json", refused(kNotFound)},
      {kPage, true, R"(["set_vault_address"])", refused(kNotFound)},
      {kPage, true, R"({"args":{"address":"x"}})", refused(kNotFound)},
      {kPage, true, R"({"cmd":7,"args":{"address":"x"}})", refused(kNotFound)},
      {kPage, true, R"({"cmd":"set_vault_addres","args":{"address":"x"}})", refused(kNotFound)},
      // With what.
      {kPage, true, R"({"cmd":"set_vault_address"})", refused(kBadArgs)},
      {kPage, true, R"({"cmd":"set_vault_address","args":["x"]})", refused(kBadArgs)},
      {kPage, true, R"({"cmd":"set_vault_address","args":"x"})", refused(kBadArgs)},
      {kPage, true, R"({"cmd":"set_vault_address","args":{}})", refused(kBadArgs)},
      {kPage, true, R"({"cmd":"set_vault_address","args":{"address":5}})", refused(kBadArgs)},
      {kPage, true, R"({"cmd":"set_vault_address","args":{"address":null}})", refused(kBadArgs)},
      {kPage, true, R"({"cmd":"set_vault_address","args":{"address":""}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " " + std::string(c.message));
    EXPECT_EQ(decode_command(c.uri, c.in_setup, c.message), c.expected);
  }
}

}  // namespace
}  // namespace pelmoran::shell

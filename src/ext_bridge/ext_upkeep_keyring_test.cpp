// The bridge's upkeep over the real store: the record sealed under the user's key in a private
// gnome-keyring.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/bridge_client.hpp"
#include "ext_bridge/ext_server.hpp"
#include "ext_bridge/ext_upkeep.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "fakes/fake_clock.hpp"
#include "linux/sealed_file.hpp"
#include "linux/store_secret_service.hpp"
#include "random/random.hpp"
#include "support/keyring_session.hpp"
#include "support/planted_files.hpp"
#include "support/session_bus_environment.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::ext_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);

using testing::SteppedClock;

struct ExtUpkeepKeyring : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(testing::SessionBusEnvironment::bus->ready()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon did not start";
    config.socket_path = (runtime / "pelmoran-desktop-ext-1000").string();
    config.peers = *rules_for_own_peer(/*same_session=*/true);
  }

  // The state as the app builds it, over the record file.
  std::shared_ptr<ext_unlock::ExtUnlockState> bridge() {
    auto state = ext_unlock::ExtUnlockState::build_from_record(
        prox::sealed_file_for(record_path(), protector), random);
    state->set_ext_enabled(true);
    return state;
  }
  void enroll() {
    auto state = bridge();
    (void)state->retry_unread_record(0);
    std::array<std::uint8_t, 32> phone_secret{};
    state->enroll_ext_keypair(phone_secret);
    ASSERT_TRUE(fs::exists(record_path()));
  }
  fs::path record_path() const { return data / "phone-nearby-ext.bin"; }
  std::string ask(std::string_view line) const {
    return testing::round_trip(config.socket_path, line);
  }

  SystemRandom random;
  std::shared_ptr<store::StoreProtector> protector =
      std::make_shared<store::SecretServiceProtector>(random, PELMORAN_KEYRING_HELPER);
  testing::TempFolder home{"pelmoran-keyring"};
  testing::TempFolder data{"pelmoran-ext-data"};
  testing::TempFolder runtime{"pelmoran-ext-runtime"};
  testing::KeyringDaemon keyring{*testing::SessionBusEnvironment::bus, home.path()};
  ExtServerConfig config;
};

// The record is stored, the keyring locked at start; when its read is due again the keyring
// answers nothing at all (SIGSTOP). The read waits on its own thread: every client is answered at
// once meanwhile, and once the keyring is back and open, the record is read.
TEST_F(ExtUpkeepKeyring, AStalledKeyringHoldsUpNoClient) {
  enroll();
  ASSERT_TRUE(keyring.lock());
  auto clock = std::make_shared<SteppedClock>();
  auto state = bridge();
  const auto upkeep = ExtUpkeep::start(state, clock, /*longest_sleep=*/20ms);
  ASSERT_FALSE(state->ext_unlock_status(0).ready);
  auto server = ExtPipeServer::listen(config, state, clock);
  ASSERT_NE(server, nullptr);
  std::thread serving([&] { server->serve(); });

  ASSERT_TRUE(keyring.pause(true));
  clock->set(ext_unlock::kRecordRetryMs);
  // Long enough for the read to be under way; each answer comes at once all along.
  const auto resume_at = std::chrono::steady_clock::now() + 3s;
  int asked = 0;
  while (std::chrono::steady_clock::now() < resume_at) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("{\"op\":\"state\",\"id\":1}\n"),
              "{\"gen\":0,\"id\":1,\"near\":false,\"open\":false,\"ready\":false}\n");
    // A read on the serving path would hold the answer for the bus's whole timeout (25 s); the
    // bound leaves a loaded machine's scheduler its margin.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "answer " << asked;
    ++asked;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(asked, 3);
  ASSERT_TRUE(keyring.pause(false));

  keyring.stop();
  ASSERT_TRUE(keyring.start());  // unlocked again with the login password
  clock->set(3 * ext_unlock::kRecordRetryMs);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!state->ext_unlock_status(0).ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ask("{\"op\":\"state\",\"id\":2}\n"),
            "{\"gen\":0,\"id\":2,\"near\":false,\"open\":false,\"ready\":true}\n");
  server->stop();
  serving.join();
}

// Root reads any file: the calling thread gives up what lets it, for the scope's life.
class NoDacOverride {
 public:
  NoDacOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~NoDacOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  NoDacOverride(const NoDacOverride&) = delete;
  NoDacOverride& operator=(const NoDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// A record file that is there but cannot be read is kept and tried again as one the key of which
// is out of reach; one line says which file and why, once however often it is tried, and the
// record is read once the file is mended.
TEST_F(ExtUpkeepKeyring, ARecordFileThatCannotBeReadIsNamedOnce) {
  enroll();
  const std::string sealed = testing::read_bytes(record_path());
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& file);
    const char* why;
  };
  const Case cases[] = {
      {"closed to the user", [](const fs::path& f) { fs::permissions(f, fs::perms::none); },
       "Permission denied"},
      {"a symbolic link",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
       },
       "a symbolic link is in its place"},
      {"a folder",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "not a regular file"},
      {"over its size limit",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::binary | std::ios::app) << std::string(256u << 10, 'x');
       },
       "larger than any file the app writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(record_path(), std::ios::binary | std::ios::trunc) << sealed;
    fs::permissions(record_path(), fs::perms::owner_read | fs::perms::owner_write);
    c.spoil(record_path());
    const auto spoiled = fs::symlink_status(record_path()).type();
    auto state = bridge();

    ::testing::internal::CaptureStderr();
    {
      const NoDacOverride unprivileged;
      EXPECT_EQ(state->retry_unread_record(0), ext_unlock::kRecordRetryMs);
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(state->retry_unread_record(i * ext_unlock::kRecordRetryMs),
                  ext_unlock::kRecordRetryMs);
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pelmoran: Phone nearby: cannot read " +
                                                            record_path().string() + ": " + c.why +
                                                            "; it is left as it is\n");
    EXPECT_FALSE(state->ext_unlock_status(0).ready);
    EXPECT_EQ(fs::symlink_status(record_path()).type(), spoiled) << "left as it is";

    // Mended: the next read takes it, without a word.
    fs::remove_all(record_path());
    fs::remove(record_path().string() + ".real");
    std::ofstream(record_path(), std::ios::binary) << sealed;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(state->retry_unread_record(5 * ext_unlock::kRecordRetryMs), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(state->ext_unlock_status(0).ready);
  }
}

}  // namespace
}  // namespace pelmoran::ext_host

/*
 * Checks the sealed phone-pairing file against a real keyring daemon on a private session bus
 * shared by the whole process. It covers where the file is written and with what mode, which files
 * that do not open or decode are deleted, and that an unavailable key deletes nothing. It also
 * checks which label each file name gets, and that a stalled keyring holds up no prox op answer.
 * Each test starts its own daemon over a fresh home and uses a fresh data folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_prox_hooks.hpp"
#include "lib/store_secret_service.hpp"
#include "prox/pairing_store.hpp"
#include "prox/prox_ops.hpp"
#include "prox/prox_thread.hpp"
#include "prox/sealed_file.hpp"
#include "proximity/pairing_file.hpp"
#include "random/random.hpp"
#include "support/keyring_session.hpp"
#include "support/prox_op_timing.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::prox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One bus for the whole process: GLib keeps one session connection per process.
class BusEnvironment : public ::testing::Environment {
 public:
  // The bus lives in the temporary folder, so it is made after the folder and torn down before it.
  void SetUp() override {
    folder = std::make_unique<testing::TempFolder>("pelmoran-bus");
    bus = std::make_unique<testing::PrivateSessionBus>(folder->path());
  }
  void TearDown() override {
    bus.reset();
    folder.reset();
  }
  // Static so that fixtures reach them with no pointer to the environment; inline so they need no
  // definition outside the class.
  static inline std::unique_ptr<testing::TempFolder> folder;
  static inline std::unique_ptr<testing::PrivateSessionBus> bus;
};
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Secrets and identifiers are filled with distinct nonzero bytes, so a round trip that swapped or
// zeroed them would show.
proximity::PcPairingRecord sample(std::string name = "Pixel") {
  proximity::PcPairingRecord r;
  r.pairing_id.fill(7);
  r.s_pc = secret::SecretBytes(32);
  r.v_pc = secret::SecretBytes(32);
  r.s_pc[0] = 1;
  r.v_pc[0] = 2;
  r.phone_pub.fill(3);
  r.phone_name = std::move(name);
  r.far_margin_db = 20;
  return r;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, so results compare with a literal vector whatever order the directory lists; a missing
// folder gives an empty list.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ProxStore : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(BusEnvironment::bus->ready()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon did not start";
  }

  SealedPairingStore pairing_store() {
    // sealed_file_for chooses the label from the file name, so this store seals under the pairing
    // label.
    return SealedPairingStore(sealed_file_for(pairing_path(), protector));
  }
  fs::path data() const { return folder / "data" / "com.pelmoran.desktop"; }
  fs::path pairing_path() const { return data() / "phone-nearby.bin"; }
  fs::path ext_path() const { return data() / "phone-nearby-ext.bin"; }

  SystemRandom random;
  // Built with the default helper path and timeout, so these tests run the helper found beside the
  // program.
  std::shared_ptr<store::StoreProtector> protector =
      std::make_shared<store::SecretServiceProtector>(random);
  testing::TempFolder home{"pelmoran-keyring"};
  testing::TempFolder folder{"pelmoran-prox-store"};
  testing::KeyringDaemon keyring{*BusEnvironment::bus, home.path()};
};

TEST_F(ProxStore, FirstSaveMakesTheFolderAndOnlyTheSealedFile) {
  auto store = pairing_store();
  // Loading and clearing with no file create nothing, not even the data folder.
  EXPECT_FALSE(store.load());
  store.clear();
  EXPECT_FALSE(fs::exists(data()));

  ASSERT_TRUE(store.save(sample()));
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(pairing_path().c_str(), &st), 0);
  // Only the owner may read or write the sealed file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sealed: neither the secrets nor the name show in the file.
  EXPECT_EQ(read_text(pairing_path()).find("Pixel"), std::string::npos);

  const auto back = store.load_checked();
  ASSERT_TRUE(back.record);
  EXPECT_EQ(back.record->phone_name, "Pixel");
  EXPECT_EQ(back.record->s_pc[0], 1);
  EXPECT_EQ(back.record->v_pc[0], 2);
  EXPECT_FALSE(back.key_unavailable);

  // A failed save leaves the previous file loadable.
  fs::create_directory(data() / "phone-nearby.tmp");
  // A non-empty folder at the temporary file's name makes the save fail before the real file is
  // touched.
  fs::create_directory(data() / "phone-nearby.tmp" / "busy");
  EXPECT_FALSE(store.save(sample("Other")));
  EXPECT_EQ(store.load()->phone_name, "Pixel");
  fs::remove_all(data() / "phone-nearby.tmp");

  store.clear();
  EXPECT_TRUE(files_in(data()).empty());
}

TEST_F(ProxStore, FilesThatDoNotOpenOrDecodeAreDeleted) {
  // Sealed under the pairing label but not a record.
  SealedFile raw(pairing_path(), kPairingStoreLabel, protector);
  // Sealed under the pairing label with the same protector, so it opens but does not decode as a
  // record; the leftover temporary file goes with it.
  const std::string junk = "{\"pairing_id\":1}";
  ASSERT_TRUE(raw.save(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
  std::ofstream(data() / "phone-nearby.tmp") << "left over";
  EXPECT_FALSE(pairing_store().load());
  EXPECT_TRUE(files_in(data()).empty());

  // The extension's file put in place of the pairing file: the other label does not open it.
  auto ext = sealed_file_for(ext_path(), protector);
  ASSERT_TRUE(ext);
  const auto text = proximity::encode_pairing_record(sample());
  ASSERT_TRUE(ext->save(text.bytes()));
  ASSERT_TRUE(ext->load());
  // The copy would open only under its own label, so the pairing store deletes it and reports no
  // key problem, while the extension's own file stays.
  fs::copy_file(ext_path(), pairing_path());
  const auto loaded = pairing_store().load_checked();
  EXPECT_FALSE(loaded.record);
  EXPECT_FALSE(loaded.key_unavailable);
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby-ext.bin"});

  // Damaged bytes go too.
  std::ofstream(pairing_path(), std::ios::binary) << "not sealed at all";
  // Bytes that are no blob at all are deleted too, and the status says so.
  EXPECT_EQ(sealed_file_for(pairing_path(), protector)->load_checked().status,
            SealedLoadStatus::kDeleted);
  EXPECT_FALSE(fs::exists(pairing_path()));
}

TEST_F(ProxStore, TemporaryFileAloneIsNotReadAndIsClearedLater) {
  fs::create_directories(data());
  std::ofstream(data() / "phone-nearby.tmp") << "half written";
  auto store = pairing_store();
  EXPECT_FALSE(store.load());
  // A load neither reads nor removes a lone temporary file; only clear removes it.
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby.tmp"});
  store.clear();
  EXPECT_TRUE(files_in(data()).empty());
}

TEST_F(ProxStore, KeyUnavailableDeletesNothing) {
  auto store = pairing_store();
  ASSERT_TRUE(store.save(sample()));
  auto ext = sealed_file_for(ext_path(), protector);
  const std::string record = "{\"v\":1}";
  ASSERT_TRUE(
      ext->save(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size())));
  const std::string sealed = read_text(pairing_path());

  // First with the keyring locked, then with the daemon stopped; each round ends with a fresh
  // start that leaves the keyring unlocked for the next round.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "keyring stopped" : "keyring locked");
    if (stop) {
      keyring.stop();
    } else {
      ASSERT_TRUE(keyring.lock());
    }
    const auto loaded = store.load_checked();
    EXPECT_FALSE(loaded.record);
    // No record, but key_unavailable set, so the caller knows the kept file may still hold a
    // pairing.
    EXPECT_TRUE(loaded.key_unavailable);
    EXPECT_EQ(ext->load_checked().status, SealedLoadStatus::kKeyUnavailable);
    // Nothing can be sealed either; the file stays as it was.
    EXPECT_FALSE(store.save(sample("Other")));
    // Byte for byte the same: the failed save neither replaced nor removed the sealed file.
    EXPECT_EQ(read_text(pairing_path()), sealed);
    EXPECT_EQ(files_in(data()),
              (std::vector<std::string>{"phone-nearby-ext.bin", "phone-nearby.bin"}));
    if (stop) {
      ASSERT_TRUE(keyring.start());
    } else {
      keyring.stop();
      ASSERT_TRUE(keyring.start());  // unlocked again with the login password
    }
    EXPECT_EQ(store.load()->phone_name, "Pixel");
  }
}

TEST(ProxStoreFiles, EachFileHasItsOwnLabel) {
  // A null protector is enough, as only the labels chosen from the file names are read; a name
  // that sealed_file_for does not know gets nullptr.
  const auto protector = std::shared_ptr<store::StoreProtector>();
  EXPECT_EQ(sealed_file_for("/d/phone-nearby.bin", protector)->label(), kPairingStoreLabel);
  EXPECT_EQ(sealed_file_for("/d/phone-nearby-ext.bin", protector)->label(), kExtKeyStoreLabel);
  EXPECT_EQ(sealed_file_for("/d/quick-unlock-restart.bin", protector), nullptr);
  // The pairing label is not a prefix of the extension's label.
  EXPECT_NE(kPairingStoreLabel, kExtKeyStoreLabel.substr(0, kPairingStoreLabel.size()));
}

// The pairing file waits for a keyring that answers nothing (stopped by SIGSTOP, its bus name
// kept): the phone-nearby thread's retry waits with no lock held, so a prox op answers at once all
// along; once the keyring goes on, the pairing is there.
TEST_F(ProxStore, AStalledKeyringHoldsUpNoProxOp) {
  auto store = pairing_store();
  ASSERT_TRUE(store.save(sample()));
  testing::FakeProxHooks fakes;
  ProxService service;
  service.link = std::make_shared<ext_unlock::PhoneUnlockState>();
  service.state = proximity::new_proximity_state(fakes.take(), random, std::nullopt, true, true,
                                                 /*session_locked=*/false);
  CoreDriver driver(service);
  PublishedProxOps ops(service);
  const auto endpoint = prox_ops_endpoint_for([&] { return &ops; });
  // Queues a load of the pairing, which the tick below carries out, as pairing_load_pending shows
  // afterwards.
  driver.retry_pairing_load(store, 0, 30'000);

  ASSERT_TRUE(keyring.pause(true));
  std::atomic<bool> ticked{false};
  // On its own thread, because the tick blocks on the load while the keyring is paused.
  std::thread tick([&] {
    driver.tick();
    ticked = true;
  });
  // Long enough for the load to be under way; the keyring stays stopped as long.
  const auto resume_at = std::chrono::steady_clock::now() + 3s;
  // Status is asked again and again for the three seconds the keyring stays paused; times records
  // how many answers came and the slowest of them.
  const auto times = testing::ask_status_while(
      endpoint, [&](int) { return std::chrono::steady_clock::now() < resume_at; });
  EXPECT_FALSE(ticked.load());  // still waiting for the keyring
  ASSERT_TRUE(keyring.pause(false));
  tick.join();
  // Every answer came well within the pause, and at least ten came, so prox ops were answered
  // while the load waited.
  EXPECT_LT(times.slowest, 2s);
  EXPECT_GE(times.asked, 10);
  EXPECT_FALSE(driver.pairing_load_pending());
  // The service state is read only with its mutex held.
  std::lock_guard lock(service.mutex);
  ASSERT_TRUE(service.state.pairing);
  EXPECT_EQ(service.state.pairing->phone_name, "Pixel");
}

}  // namespace
}  // namespace pelmoran::prox

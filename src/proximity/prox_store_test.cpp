#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "codec/codec.hpp"
#include "codec/uuid.hpp"
#include "ext_unlock/ext_unlock_state.hpp"
#include "ext_unlock/phone_unlock.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "linux/sealed_file.hpp"
#include "linux/store_secret_service.hpp"
#include "phone/simulated_phone.hpp"
#include "prox_page/answers.hpp"
#include "proximity/ble_events.hpp"
#include "proximity/events.hpp"
#include "proximity/pairing_file.hpp"
#include "proximity/pairing_store.hpp"
#include "proximity/prox_ops.hpp"
#include "proximity/prox_thread.hpp"
#include "random/random.hpp"
#include "support/keyring_session.hpp"
#include "support/planted_files.hpp"
#include "support/prox_op_timing.hpp"
#include "support/scoped_env.hpp"
#include "support/session_bus_environment.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::prox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SessionBusEnvironment);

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
    ASSERT_TRUE(testing::SessionBusEnvironment::bus->ready()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.start()) << "gnome-keyring-daemon did not start";
  }

  SealedPairingStore pairing_store() {
    return SealedPairingStore(sealed_file_for(pairing_path(), protector));
  }
  fs::path data() const { return folder / "data" / "com.pelmoran.desktop"; }
  fs::path pairing_path() const { return data() / "phone-nearby.bin"; }
  fs::path ext_path() const { return data() / "phone-nearby-ext.bin"; }

  SystemRandom random;
  std::shared_ptr<store::StoreProtector> protector =
      std::make_shared<store::SecretServiceProtector>(random, PELMORAN_KEYRING_HELPER);
  testing::TempFolder home{"pelmoran-keyring"};
  testing::TempFolder folder{"pelmoran-prox-store"};
  testing::KeyringDaemon keyring{*testing::SessionBusEnvironment::bus, home.path()};
};

TEST_F(ProxStore, FirstSaveMakesTheFolderAndOnlyTheSealedFile) {
  auto store = pairing_store();
  EXPECT_FALSE(store.load());
  store.clear(1);
  EXPECT_FALSE(fs::exists(data()));

  ASSERT_TRUE(store.save(sample(), 2));
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(pairing_path().c_str(), &st), 0);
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
  fs::create_directory(data() / "phone-nearby.tmp" / "busy");
  EXPECT_FALSE(store.save(sample("Other"), 3));
  EXPECT_EQ(store.load()->phone_name, "Pixel");
  fs::remove_all(data() / "phone-nearby.tmp");

  store.clear(4);
  EXPECT_TRUE(files_in(data()).empty());
}

TEST_F(ProxStore, FilesThatDoNotOpenOrDecodeAreDeleted) {
  // Sealed under the pairing label but not a record.
  SealedFile raw(pairing_path(), kPairingStoreLabel, protector);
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
  fs::copy_file(ext_path(), pairing_path());
  const auto loaded = pairing_store().load_checked();
  EXPECT_FALSE(loaded.record);
  EXPECT_FALSE(loaded.key_unavailable);
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby-ext.bin"});

  // Damaged bytes go too.
  std::ofstream(pairing_path(), std::ios::binary) << "not sealed at all";
  EXPECT_EQ(sealed_file_for(pairing_path(), protector)->load_checked().status,
            SealedLoadStatus::kDeleted);
  EXPECT_FALSE(fs::exists(pairing_path()));
}

TEST_F(ProxStore, SavesGetPastWhatIsPlantedAtTheSibling) {
  const std::uint8_t plaintext[] = {1, 2, 3};
  for (const auto& path : {pairing_path(), ext_path()}) {
    SCOPED_TRACE(path.filename().string());
    const auto file = sealed_file_for(path, protector);
    testing::expect_saves_get_past_plants(path, fs::path(path).replace_extension("tmp"),
                                          "Phone nearby", folder / "victim",
                                          [&] { return file->save(plaintext); });
  }
}

TEST_F(ProxStore, TemporaryFileAloneIsNotReadAndIsClearedLater) {
  fs::create_directories(data());
  std::ofstream(data() / "phone-nearby.tmp") << "half written";
  auto store = pairing_store();
  EXPECT_FALSE(store.load());
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby.tmp"});
  store.clear(1);
  EXPECT_TRUE(files_in(data()).empty());
}

TEST_F(ProxStore, KeyUnavailableDeletesNothing) {
  auto store = pairing_store();
  ASSERT_TRUE(store.save(sample(), 1));
  auto ext = sealed_file_for(ext_path(), protector);
  const std::string record = "{\"v\":1}";
  ASSERT_TRUE(
      ext->save(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size())));
  const std::string sealed = read_text(pairing_path());

  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "keyring stopped" : "keyring locked");
    if (stop) {
      keyring.stop();
    } else {
      ASSERT_TRUE(keyring.lock());
    }
    const auto loaded = store.load_checked();
    EXPECT_FALSE(loaded.record);
    EXPECT_TRUE(loaded.key_unavailable);
    EXPECT_EQ(ext->load_checked().status, SealedLoadStatus::kKeyUnavailable);
    // Nothing can be sealed either; the file stays as it was.
    EXPECT_FALSE(store.save(sample("Other"), 2));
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

// The extension's key record under the same key: a locked keyring keeps it, and it serves again
// once the keyring is open.
struct ExtRecord : ProxStore {
  std::shared_ptr<ext_unlock::ExtUnlockState> start_bridge() {
    auto state = ext_unlock::ExtUnlockState::build_from_record(
        sealed_file_for(ext_path(), protector), random);
    (void)state->retry_unread_record(0);  // the first read, as the extension's thread makes it
    state->set_ext_enabled(true);
    state->set_ext_session_locked(false);
    return state;
  }
  void unlock_keyring() {
    keyring.stop();
    ASSERT_TRUE(keyring.start());  // unlocked again with the login password
  }

  std::array<std::uint8_t, 32> phone_secret{};
  const std::string k = codec::base64url_encode(std::vector<std::uint8_t>(32, 0x6b));
};

TEST_F(ExtRecord, StartTakesTheStoredPublicKeyAndDeletesWhatHasNone) {
  auto bridge = start_bridge();
  EXPECT_FALSE(bridge->ext_unlock_status(0).ready);
  bridge->enroll_ext_keypair(phone_secret);
  const std::string sealed = read_text(ext_path());
  const auto w = bridge->wrap_extension_key(k);
  ASSERT_TRUE(w);
  bridge.reset();

  // A restart: ready from the file alone, and the value wrapped before opens after an approval.
  auto restarted = start_bridge();
  EXPECT_TRUE(restarted->ext_unlock_status(0).ready);
  restarted->open_ext_slot(phone_secret, 0);
  EXPECT_TRUE(restarted->unwrap_extension_key(*w, 0));
  EXPECT_EQ(read_text(ext_path()), sealed);

  // Sealed and readable, but no key record: deleted at start.
  auto raw = sealed_file_for(ext_path(), protector);
  const std::string junk = R"({"v":2,"pk":"","sk":""})";
  ASSERT_TRUE(
      raw->save(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
  EXPECT_FALSE(start_bridge()->ext_unlock_status(0).ready);
  EXPECT_FALSE(fs::exists(ext_path()));
}

TEST_F(ExtRecord, ALockedKeyringKeepsTheRecordThroughStartAndApproval) {
  auto bridge = start_bridge();
  bridge->enroll_ext_keypair(phone_secret);
  const auto w = bridge->wrap_extension_key(k);
  ASSERT_TRUE(w);
  const std::string sealed = read_text(ext_path());
  ASSERT_TRUE(keyring.lock());

  // A start while locked: no public key yet, and the file stays.
  auto restarted = start_bridge();
  EXPECT_FALSE(restarted->ext_unlock_status(0).ready);
  // An approval while locked: nothing opens, no pair is made, nothing is deleted.
  restarted->open_ext_slot(phone_secret, 0);
  EXPECT_EQ(restarted->ext_unlock_status(0), (ext_unlock::ExtUnlockStatus{1, false, false}));
  EXPECT_EQ(restarted->unwrap_extension_key(*w, 0).error(), ext_unlock::ExtUnlockError::kClosed);
  EXPECT_EQ(read_text(ext_path()), sealed);
  EXPECT_EQ(files_in(data()), std::vector<std::string>{"phone-nearby-ext.bin"});

  // Once the keyring is open, the next approval opens the slot with the old pair.
  unlock_keyring();
  restarted->open_ext_slot(phone_secret, 0);
  EXPECT_EQ(restarted->ext_unlock_status(0), (ext_unlock::ExtUnlockStatus{2, true, true}));
  const auto key = restarted->unwrap_extension_key(*w, 0);
  ASSERT_TRUE(key);
  EXPECT_EQ(codec::base64url_encode(key->span()), k);
  EXPECT_EQ(read_text(ext_path()), sealed);
}

TEST_F(ExtRecord, ARecordUnreadAtStartIsReadAgainOnceTheKeyringOpens) {
  start_bridge()->enroll_ext_keypair(phone_secret);
  const std::string sealed = read_text(ext_path());
  keyring.stop();  // gone altogether, as while it restarts
  auto bridge = start_bridge();
  bridge->retry_unread_record(ext_unlock::kRecordRetryMs);
  EXPECT_FALSE(bridge->ext_unlock_status(0).ready);
  EXPECT_EQ(read_text(ext_path()), sealed);

  ASSERT_TRUE(keyring.start());
  bridge->retry_unread_record(2 * ext_unlock::kRecordRetryMs);
  EXPECT_TRUE(bridge->ext_unlock_status(0).ready);
  EXPECT_EQ(read_text(ext_path()), sealed);
}

// A phone approval for the extension while the keyring answers nothing (SIGSTOP): the delivery
// under the proximity lock returns at once, and while the record is read (or a new pair saved)
// the bridge and the session watch's lock answer at once; once the keyring goes on, the slot opens
// as before, unless the session locked meanwhile.
TEST_F(ExtRecord, AStalledKeyringAtAnApprovalHoldsUpNoLock) {
  struct Case {
    const char* name;
    bool enrolled;      // a record is stored (read) or not (a pair is made and saved)
    bool session_lock;  // the session locks while the store waits
  };
  for (const Case c : {Case{"stored record", true, false}, Case{"new pair", false, false},
                       Case{"locked meanwhile", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    auto bridge = start_bridge();
    std::optional<std::string> w;
    if (c.enrolled) {
      bridge->enroll_ext_keypair(phone_secret);
      w = bridge->wrap_extension_key(k).value();
    }
    auto unlock = std::make_shared<ext_unlock::PhoneUnlockState>();
    unlock->attach_ext(bridge);
    unlock->session_locked = false;
    const testing::FakeClock clock;
    ext_unlock::PhoneUnlockReceiver receiver(unlock, clock, nullptr, nullptr);
    receiver.defer_ext_work();
    const auto before = bridge->ext_unlock_status(0).generation;

    ASSERT_TRUE(keyring.pause(true));
    std::mutex prox_lock;
    std::atomic<bool> delivered{false};
    std::atomic<bool> finished{false};
    // As the phone-nearby thread does: deliver under its lock, finish once it is released.
    std::thread prox([&] {
      {
        std::lock_guard lock(prox_lock);
        EXPECT_EQ(
            receiver.deliver_phone_unlock(
                secret::SecretBytes(std::span<const std::uint8_t>(phone_secret)), false, true),
            ext_unlock::PhoneUnlockReceiver::Delivery::kExtensionPending);
      }
      delivered = true;
      receiver.finish_phone_unlock();
      finished = true;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!delivered && std::chrono::steady_clock::now() - start < 10s) {
      std::this_thread::sleep_for(10ms);
    }
    if (!delivered) {
      ASSERT_TRUE(keyring.pause(false));
      prox.join();
      FAIL() << "the delivery waited for the keyring";
    }
    // Long enough for the store work to be under way: the bridge's and the session's locks are
    // free all along.
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    bridge->set_ext_enabled(true);
    EXPECT_EQ(bridge->ext_unlock_status(0).generation, before);
    {
      std::lock_guard held(prox_lock);
      std::lock_guard session(unlock->session_mutex);
      if (c.session_lock) {
        unlock->session_locked = true;
        bridge->set_ext_session_locked(true);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_FALSE(finished.load());  // still waiting for the keyring
    ASSERT_TRUE(keyring.pause(false));
    prox.join();

    const auto status = bridge->ext_unlock_status(0);
    EXPECT_EQ(status.generation, before + 1);
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.open, !c.session_lock);
    if (!w) w = bridge->wrap_extension_key(k).value();
    const auto key = bridge->unwrap_extension_key(*w, 0);
    if (c.session_lock) {
      EXPECT_FALSE(key);
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(codec::base64url_encode(key->span()), k);
    }
    // The pair the approval made is the stored one: a restart opens with it.
    if (!c.session_lock) {
      auto restarted = start_bridge();
      restarted->open_ext_slot(phone_secret, 0);
      EXPECT_TRUE(restarted->unwrap_extension_key(*w, 0));
    }
  }
}

// Two saves put off one after the other (the baseline by the phone-nearby thread, a far margin by
// an op) are sealed with no lock held, so either may be written first: the newer version holds
// both changes and must be what stays, in either order; a clear is a write like any other.
TEST_F(ProxStore, OfTwoPutOffSavesTheNewerStays) {
  for (const bool older_first : {true, false}) {
    SCOPED_TRACE(older_first ? "the older written first" : "the newer written first");
    auto store = pairing_store();
    ASSERT_TRUE(store.save(sample(), 1));
    auto older = sample();
    older.baseline_dbm = -70;
    auto newer = older.clone();
    newer.far_margin_db = 18;
    if (older_first) {
      EXPECT_TRUE(store.save(older, 2));
      EXPECT_TRUE(store.save(newer, 3));
    } else {
      EXPECT_TRUE(store.save(newer, 3));
      EXPECT_FALSE(store.save(older, 2));
    }
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->baseline_dbm, -70);
    EXPECT_EQ(loaded->far_margin_db, 18);
    store.clear(4);
    EXPECT_FALSE(store.save(newer, 3));
    EXPECT_FALSE(fs::exists(pairing_path()));
  }
}

TEST(ProxStoreFiles, EachFileHasItsOwnLabel) {
  const auto protector = std::shared_ptr<store::StoreProtector>();
  EXPECT_EQ(sealed_file_for("/d/phone-nearby.bin", protector)->label(), kPairingStoreLabel);
  EXPECT_EQ(sealed_file_for("/d/phone-nearby-ext.bin", protector)->label(), kExtKeyStoreLabel);
  EXPECT_EQ(sealed_file_for("/d/quick-unlock-restart.bin", protector), nullptr);
  EXPECT_NE(kPairingStoreLabel, kExtKeyStoreLabel.substr(0, kPairingStoreLabel.size()));
}

// The pairing file waits for a keyring that answers nothing (stopped by SIGSTOP, its bus name
// kept): the phone-nearby thread's retry waits with no lock held, so a prox op answers at once all
// along; once the keyring goes on, the pairing is there.
TEST_F(ProxStore, AStalledKeyringHoldsUpNoProxOp) {
  auto store = pairing_store();
  ASSERT_TRUE(store.save(sample(), 1));
  testing::FakeProxHooks fakes;
  ProxService service;
  service.link = std::make_shared<ext_unlock::PhoneUnlockState>();
  service.state = proximity::new_proximity_state(fakes.take(), random, std::nullopt, true, true,
                                                 /*session_locked=*/false);
  CoreDriver driver(service);
  PublishedProxOps ops(service);
  const auto endpoint = prox_ops_endpoint_for([&] { return &ops; });
  driver.retry_pairing_load(store, 0, 30'000);

  ASSERT_TRUE(keyring.pause(true));
  std::atomic<bool> ticked{false};
  std::thread tick([&] {
    driver.tick();
    ticked = true;
  });
  // Long enough for the load to be under way; the keyring stays stopped as long.
  const auto resume_at = std::chrono::steady_clock::now() + 3s;
  const auto times = testing::ask_status_while(
      endpoint, [&](int) { return std::chrono::steady_clock::now() < resume_at; });
  // A keyring that left the bus answers at once: that is no stall, and says nothing of the load.
  const bool stalled = keyring.owns_name();
  const bool waited = !ticked.load();
  ASSERT_TRUE(keyring.pause(false));
  tick.join();
  ASSERT_TRUE(stalled) << "the stopped keyring lost its bus name";
  EXPECT_TRUE(waited);  // the load waited for the keyring
  EXPECT_LT(times.slowest, 2s);
  EXPECT_GE(times.asked, 10);
  EXPECT_FALSE(driver.pairing_load_pending());
  std::lock_guard lock(service.mutex);
  ASSERT_TRUE(service.state.pairing);
  EXPECT_EQ(service.state.pairing->phone_name, "Pixel");
}

// Phone nearby as the app runs it, with the pairing file and the extension's record in the real
// keyring and fakes for the other hooks.
struct StalledKeyringOps : ExtRecord {
  StalledKeyringOps() {
    // The policies op saves the settings: they go to this test's folder, never the real home.
    config_home.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    service.link = std::make_shared<ext_unlock::PhoneUnlockState>();
    service.link->session_locked = false;
    service.state = proximity::new_proximity_state(fakes.take(), random, std::nullopt, true, true,
                                                   /*session_locked=*/false);
    service.state.hooks.pairing_store =
        std::make_unique<SealedPairingStore>(sealed_file_for(pairing_path(), protector));
  }
  void SetUp() override {
    ExtRecord::SetUp();
    bridge = start_bridge();
    service.link->attach_ext(bridge);
    ASSERT_EQ(ask(prox_page::ProxPolicies{true, true, 60, std::nullopt}).status, 200);
  }
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME"};
  prox_page::ProxReply ask(prox_page::ProxRequest request) {
    return prox_page::handle_prox_request(endpoint, std::move(request));
  }
  void pair() {
    std::lock_guard lock(service.mutex);
    service.state.pairing = sample();
    ASSERT_TRUE(service.state.hooks.pairing_store->save(*service.state.pairing,
                                                        ++service.state.pairing_version));
  }
  // The phone's frames, as the Bluetooth worker hands them to the thread.
  void from_phone(std::span<const std::uint8_t> payload) {
    std::lock_guard lock(service.mutex);
    for (const auto& write : testing::SimulatedPhone::chunk(payload, kPdu)) {
      proximity::on_client_write(service.state, kPhone, write);
    }
  }
  std::vector<testing::ByteVec> to_phone() {
    std::vector<testing::ByteVec> messages;
    for (auto& [to, bytes] : fakes.ble->take()) {
      if (auto m = phone.receive_indication(bytes)) messages.push_back(std::move(*m));
    }
    return messages;
  }
  // A pairing attempt that the phone agreed to, ready for "proxPairConfirm".
  void agree_pairing() {
    ASSERT_EQ(ask(prox_page::ProxPolicies{true, true, 60, std::nullopt}).status, 200);
    const auto started = ask(
        prox_page::ProxPairStart{*codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"), "PC"});
    const std::string link(started.body.at("qr").get_ref<const secret::SecretString&>().view());
    const auto payload = codec::base64url_decode(link.substr(prox_page::kPairingLinkPrefix.size()));
    ASSERT_TRUE(payload);
    const auto handoff = phone.scan_link(*payload);
    ASSERT_TRUE(handoff);
    {
      std::lock_guard lock(service.mutex);
      proximity::on_client_subscribed(service.state, kPhone, kPdu);
    }
    from_phone(*handoff);
    const auto reply = to_phone();
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(phone.accept_pc_handoff(reply[0]));
    from_phone(phone.sealed_payload());
  }

  static constexpr proximity::ClientId kPhone = 0x1001;
  static constexpr std::size_t kPdu = 185;
  testing::FakeProxHooks fakes;
  ProxService service;
  CoreDriver driver{service};
  PublishedProxOps ops{service};
  prox_page::ProxEndpoint endpoint = prox_ops_endpoint_for([this] { return &ops; });
  std::shared_ptr<ext_unlock::ExtUnlockState> bridge;
  testing::SimulatedPhone phone{random, "Ana's phone"};
};

// While the keyring answers nothing (SIGSTOP), an op or a step that must seal waits for it with no
// shared lock held: the status op, the other op of each case, the session watch's hold of the
// proximity lock and the bridge's calls all answer at once; once the keyring goes on, the waiting
// one ends as it would have.
TEST_F(StalledKeyringOps, AnOpThatSealsHoldsUpNoOtherOp) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::function<void()> waiting;  // runs on a thread of its own, into the keyring's stop
    std::function<void()> meanwhile;
    std::function<void()> check;
  };
  std::optional<prox_page::ProxReply> reply;
  std::optional<ext_unlock::ExtUnlockState::SlotOpening> opening;
  const Case cases[] = {
      {"remeasure",
       [&] {
         pair();
         service.state.baseline_samples = {-60, -61, -62, -63, -64, -65, -66, -67, -68, -69};
       },
       [&] { reply = ask(prox_page::ProxRemeasure{}); }, [] {},
       [&] {
         EXPECT_EQ(reply->body.count("settings"), 1u);
         EXPECT_EQ(pairing_store().load()->baseline_dbm, -67);
       }},
      {"far margin", [&] { pair(); },
       [&] {
         reply = ask(prox_page::ProxSet{{}, 18, {}, {}});
       },
       [] {}, [&] { EXPECT_EQ(pairing_store().load()->far_margin_db, 18); }},
      {"unpair while the baseline's save seals",
       [&] {
         pair();
         auto changed = sample();
         changed.baseline_dbm = -70;
         service.state.deferred_pairing_save =
             proximity::DeferredPairingSave{std::move(changed), ++service.state.pairing_version};
       },
       [&] { driver.tick(); }, [&] { EXPECT_EQ(ask(prox_page::ProxUnpair{}).status, 200); },
       [&] {
         EXPECT_FALSE(fs::exists(pairing_path()));
         EXPECT_FALSE(service.state.pairing);
       }},
      {"policy off while an approval seals",
       [&] {
         pair();
         opening = bridge->begin_ext_slot(phone_secret, 0);
         ASSERT_TRUE(opening);
       },
       [&] { EXPECT_FALSE(bridge->finish_ext_slot(std::move(*opening))); },
       [&] {
         EXPECT_EQ(ask(prox_page::ProxPolicies{false, true, 60, std::nullopt}).status, 200);
       },
       [&] {
         EXPECT_FALSE(bridge->ext_unlock_status(0).ready);
         EXPECT_FALSE(fs::exists(ext_path()));
       }},
      {"the extension's new key pair",
       [&] {
         ASSERT_EQ(ask(prox_page::ProxPolicies{true, true, 60, std::nullopt}).status, 200);
       },
       [&] { bridge->enroll_ext_keypair(phone_secret); },
       [&] {
         // The session watch's Lock, as it reaches the bridge.
         std::lock_guard session(service.link->session_mutex);
         bridge->set_ext_session_locked(true);
         bridge->set_ext_session_locked(false);
       },
       [&] {
         EXPECT_TRUE(bridge->ext_unlock_status(0).ready);
         EXPECT_TRUE(fs::exists(ext_path()));
       }},
      {"confirm", [&] { agree_pairing(); }, [&] { reply = ask(prox_page::ProxPairConfirm{}); },
       [] {},
       [&] {
         ASSERT_EQ(reply->body.count("pairingId"), 1u);
         EXPECT_EQ(pairing_store().load()->phone_name, "Ana's phone");
         EXPECT_TRUE(bridge->ext_unlock_status(0).ready);  // the new key pair, stored
         const auto answer = to_phone();
         ASSERT_EQ(answer.size(), 1u);
         EXPECT_TRUE(phone.accept_pc_payload(answer[0]));
       }},
      // The page locks (its road may reload it, so no bridge names the pairing back) while the
      // confirmation's seal waits for the keyring: the PC stays unpaired, and a later pairing
      // works.
      {"a lock while the confirm waits",
       [&] {
         ASSERT_EQ(ask(prox_page::ProxUnpair{}).status, 200);
         agree_pairing();
       },
       [&] { reply = ask(prox_page::ProxPairConfirm{}); },
       [&] { ext_unlock::note_vault_lock(*service.link); },
       [&] {
         EXPECT_EQ(prox_page::write_answer_body(reply->body).view(), R"({"error":"not_ready"})");
         EXPECT_FALSE(fs::exists(pairing_path()));
         EXPECT_FALSE(service.state.pairing);
         EXPECT_FALSE(fs::exists(ext_path()));
         agree_pairing();
         const auto later = ask(prox_page::ProxPairConfirm{});
         ASSERT_EQ(later.body.count("pairingId"), 1u);
         EXPECT_EQ(pairing_store().load()->phone_name, "Ana's phone");
         EXPECT_TRUE(bridge->ext_unlock_status(0).ready);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    ASSERT_TRUE(keyring.pause(true));
    std::atomic<bool> done{false};
    std::thread waiting([&] {
      c.waiting();
      done = true;
    });
    std::this_thread::sleep_for(500ms);  // long enough to be waiting for the keyring
    const auto asked = std::chrono::steady_clock::now();
    c.meanwhile();
    { std::lock_guard lock(service.mutex); }  // as the session watch's event takes it
    (void)bridge->ext_unlock_status(0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    const auto times = testing::ask_status_while(endpoint, [](int n) { return n < 5; });
    EXPECT_LT(times.slowest, 2s);
    EXPECT_FALSE(done.load());  // the waiting one still waits for the keyring
    ASSERT_TRUE(keyring.pause(false));
    waiting.join();
    c.check();
  }
}

}  // namespace
}  // namespace pelmoran::prox

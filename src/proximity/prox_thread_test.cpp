#include "proximity/prox_thread.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/uuid.hpp"
#include "fakes/fake_prox_hooks.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/fake_sealed_store.hpp"
#include "fakes/fake_store_protector.hpp"
#include "linux/settings_file.hpp"
#include "proximity/event_log_journald.hpp"
#include "proximity/idle_clock.hpp"
#include "proximity/pc_lock_logind.hpp"
#include "proximity/prox_ops.hpp"
#include "support/private_system_bus.hpp"
#include "support/prox_op_timing.hpp"
#include "support/temp_folder.hpp"

namespace pelmoran::prox {
namespace {

using namespace std::chrono_literals;
using shell::SessionEvent;
using K = shell::SessionEventKind;

proximity::PcPairingRecord record_with_id(std::uint8_t first) {
  proximity::PcPairingRecord r;
  r.pairing_id.fill(0xab);
  r.pairing_id[0] = first;
  r.s_pc = secret::SecretBytes(32);
  r.v_pc = secret::SecretBytes(32);
  r.baseline_dbm = -70;
  r.far_margin_db = 18;
  return r;
}

settings::PhoneNearby settings_for(std::string id) {
  settings::PhoneNearby p;
  p.pairing_id = std::move(id);
  p.personal_timeout_secs = 45;
  p.far_margin_db = 22;
  p.baseline_dbm = std::nullopt;
  p.unlock_app = false;
  p.unlock_extension = true;
  return p;
}

constexpr const char* kMatchingId = "01ababababababababababababababab";

TEST(ProxStart, SettingsCountOnlyForThePairingTheyName) {
  // Matching: the settings' time-out and switches, and their baseline (none here) and margin.
  std::optional record = record_with_id(0x01);
  auto start = merge_start_settings(record, settings_for(kMatchingId));
  EXPECT_EQ(start.personal_timeout_secs, 45u);
  EXPECT_FALSE(start.unlock_app);
  EXPECT_TRUE(start.unlock_extension);
  EXPECT_EQ(record->baseline_dbm, std::nullopt);
  EXPECT_EQ(record->far_margin_db, 22);

  // Another pairing's settings, upper-case digits, none at all: the record keeps its own and
  // both unlocks are on.
  for (const std::optional<settings::PhoneNearby>& other :
       {std::optional(settings_for("02ababababababababababababababab")),
        std::optional(settings_for("01ABABABABABABABABABABABABABABAB")),
        std::optional<settings::PhoneNearby>()}) {
    std::optional own = record_with_id(0x01);
    start = merge_start_settings(own, other);
    EXPECT_EQ(start.personal_timeout_secs, std::nullopt);
    EXPECT_TRUE(start.unlock_app);
    EXPECT_TRUE(start.unlock_extension);
    EXPECT_EQ(own->baseline_dbm, -70);
    EXPECT_EQ(own->far_margin_db, 18);
  }
  std::optional<proximity::PcPairingRecord> none;
  start = merge_start_settings(none, settings_for(kMatchingId));
  EXPECT_EQ(start.personal_timeout_secs, std::nullopt);
  EXPECT_TRUE(start.unlock_app);
}

TEST(ProxStart, QueriedLockStateYieldsToARacingSessionEvent) {
  testing::FakeRandom random;
  auto disk = std::make_shared<testing::FakeDisk>();
  const auto make_link = [&] {
    auto link = std::make_shared<ext_unlock::PhoneUnlockState>();
    link->attach_ext(ext_unlock::ExtUnlockState::build(
        std::make_unique<testing::FakeSealedStore>(disk), std::nullopt, random));
    link->held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 5};
    return link;
  };

  // Unlocked at start: the shared flags follow; the held key stays.
  auto link = make_link();
  EXPECT_FALSE(apply_start_lock_state(*link, 0, false));
  EXPECT_FALSE(link->session_locked);
  EXPECT_TRUE(link->held_key.held);

  // Locked at start: the key is wiped.
  link = make_link();
  link->session_locked = false;
  EXPECT_TRUE(apply_start_lock_state(*link, 0, true));
  EXPECT_TRUE(link->session_locked);
  EXPECT_FALSE(link->held_key.held);

  // An Unlock that arrived during the query keeps the flags as it set them, while Phone nearby's
  // own state still takes the answer.
  link = make_link();
  link->session_locked = false;
  link->session_seq = 1;
  EXPECT_TRUE(apply_start_lock_state(*link, 0, true));
  EXPECT_FALSE(link->session_locked);
  EXPECT_TRUE(link->held_key.held);

  // No answer: as built, session-locked, and nothing shared changes.
  link = make_link();
  link->session_locked = false;
  EXPECT_TRUE(apply_start_lock_state(*link, 0, std::nullopt));
  EXPECT_FALSE(link->session_locked);
}

// --- the loop, on a clock moved by hand ---

class Script : public ProxDriver {
 public:
  void on_message(ext_unlock::ProxMessage message) override {
    handled.push_back({std::get<SessionEvent>(message), now});
  }
  void tick() override {
    ticks.push_back(now);
    if (fail_at_tick && ticks.size() == *fail_at_tick)
      throw std::runtime_error("send counter exhausted");
  }

  std::int64_t now = 10'000;
  std::vector<std::pair<SessionEvent, std::int64_t>> handled;
  std::vector<std::int64_t> ticks;
  std::optional<std::size_t> fail_at_tick;
};

struct Arrival {
  std::int64_t at;
  SessionEvent event;
};

// Runs the loop until `end`: messages come at their times, a wait that meets none moves the clock
// to its deadline, and `stall` moves the clock on its own once, as a machine that hung would.
LoopEnd run_until(Script& script, std::vector<Arrival> arrivals, std::int64_t end,
                  std::optional<std::pair<std::int64_t, std::int64_t>> stall = {}) {
  std::size_t next = 0;
  bool closed = false;
  return run_prox_loop(
      script,
      [&](std::int64_t wait_ms) -> std::optional<ext_unlock::ProxMessage> {
        if (stall && script.now >= stall->first) {
          // The wait itself overran its deadline by far.
          script.now += stall->second;
          stall.reset();
          return std::nullopt;
        }
        const std::int64_t deadline = script.now + wait_ms;
        if (next < arrivals.size() && arrivals[next].at <= deadline) {
          script.now = std::max(script.now, arrivals[next].at);
          return arrivals[next++].event;
        }
        if (deadline >= end) {
          closed = true;
          return std::nullopt;
        }
        script.now = deadline;
        return std::nullopt;
      },
      [&] { return closed; }, [&] { return script.now; });
}

TEST(ProxLoop, TicksKeepTheirSecondWhateverArrives) {
  Script script;
  std::vector<Arrival> burst;
  for (int i = 0; i < 50; ++i) burst.push_back({10'300 + i * 10, SessionEvent{K::kOther}});
  burst.push_back({12'999, SessionEvent{K::kLock}});
  burst.push_back({13'000, SessionEvent{K::kUnlock}});
  EXPECT_EQ(run_until(script, burst, 14'500), LoopEnd::kInboxClosed);
  EXPECT_EQ(script.ticks, (std::vector<std::int64_t>{11'000, 12'000, 13'000, 14'000}));
  ASSERT_EQ(script.handled.size(), 52u);
  EXPECT_EQ(script.handled.back().second, 13'000);

  // A message every millisecond, always one waiting: the ticks still come on the second.
  Script flooded;
  std::vector<Arrival> flood;
  for (std::int64_t t = 10'000; t < 13'500; ++t) flood.push_back({t, SessionEvent{K::kOther}});
  EXPECT_EQ(run_until(flooded, flood, 13'600), LoopEnd::kInboxClosed);
  EXPECT_EQ(flooded.ticks, (std::vector<std::int64_t>{11'000, 12'000, 13'000}));
  EXPECT_EQ(flooded.handled.size(), flood.size());
}

TEST(ProxLoop, AfterAStallTheNextTickComesASecondLater) {
  Script script;
  // At 12,000 the machine hangs for 7.5 s: one tick at 19,500, then one a second after it.
  EXPECT_EQ(run_until(script, {}, 21'700, std::pair<std::int64_t, std::int64_t>{12'000, 7'500}),
            LoopEnd::kInboxClosed);
  EXPECT_EQ(script.ticks, (std::vector<std::int64_t>{11'000, 12'000, 19'500, 20'500, 21'500}));
  EXPECT_EQ(next_tick_deadline(5'000, 5'999), 6'000);
  EXPECT_EQ(next_tick_deadline(5'000, 6'000), 7'000);
  EXPECT_EQ(next_tick_deadline(std::numeric_limits<std::int64_t>::max(), 0),
            std::numeric_limits<std::int64_t>::max());
}

TEST(ProxLoop, AFailureInsideEndsTheLoopAsStopped) {
  Script script;
  script.fail_at_tick = 2;
  EXPECT_EQ(run_until(script, {{11'500, SessionEvent{K::kLock}}}, 60'000), LoopEnd::kFailed);
  EXPECT_EQ(script.ticks.size(), 2u);
}

// --- settings write-back ---

TEST(ProxSettings, WriteBackReplacesOnlyThePhoneNearbyPart) {
  testing::TempFolder folder;
  const auto path = folder / "config" / "settings.json";
  settings::Settings stored;
  stored.vault_address = "https://vault.example";
  stored.close_hint_shown = true;
  ASSERT_TRUE(settings::save_settings(path, stored));

  save_phone_nearby(path, settings_for(kMatchingId));
  auto loaded = settings::load_settings(path);
  EXPECT_EQ(loaded.settings.vault_address, "https://vault.example");
  EXPECT_TRUE(loaded.settings.close_hint_shown);
  EXPECT_EQ(loaded.settings.phone_nearby, settings_for(kMatchingId));

  save_phone_nearby(path, std::nullopt);
  loaded = settings::load_settings(path);
  EXPECT_EQ(loaded.settings.phone_nearby, std::nullopt);
  EXPECT_EQ(loaded.settings.vault_address, "https://vault.example");
}

TEST(ProxSettings, AFileThatCannotBeReadIsNeverWrittenOver) {
  testing::TempFolder folder;
  const auto path = folder / "settings.json";
  // Something in the file's place that reading refuses but a rename would replace.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  save_phone_nearby(path, settings_for(kMatchingId));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// --- the core driven by the thread, with fake hooks and a clock moved by hand ---

struct CoreFixture : ::testing::Test {
  CoreFixture() {
    service.link = std::make_shared<ext_unlock::PhoneUnlockState>();
    service.state = proximity::new_proximity_state(fakes.take(), random, std::nullopt, true, true,
                                                   /*session_locked=*/false);
  }
  testing::FakeRandom random;
  testing::FakeProxHooks fakes;
  ProxService service;
  CoreDriver driver{service};
  testing::TempFolder config;
};

TEST_F(CoreFixture, SessionEventsReachTheCore) {
  auto& s = service.state;
  s.keep_awake_requested = true;
  s.keep_awake_applied = true;
  driver.on_message(SessionEvent{K::kLock});
  EXPECT_TRUE(s.session_locked);
  EXPECT_EQ(fakes.keep_awake->calls, std::vector<bool>{false});
  // Unlocking asks for the PC to be kept awake again; a full unlock far in the past (as far as
  // the page's number goes) is read without harm.
  service.link->full_unlock_at = std::numeric_limits<std::int64_t>::min();
  driver.on_message(SessionEvent{K::kUnlock});
  EXPECT_FALSE(s.session_locked);
  EXPECT_EQ(fakes.keep_awake->calls, (std::vector<bool>{false, true}));
  // "Other" takes no lock: it passes while the proximity lock is held elsewhere.
  std::unique_lock held(service.mutex);
  driver.on_message(SessionEvent{K::kOther, 7});
  held.unlock();
  EXPECT_EQ(fakes.keep_awake->calls.size(), 2u);
}

// The page's unlock limit reaches the decision from the shared state: an unlock is wished for only
// while the last full unlock is younger than the limit, and always while no limit is set.
TEST_F(CoreFixture, TheUnlockLimitComesFromTheSharedState) {
  auto& s = service.state;
  s.policies = proximity::ProxPolicies{60, true, true};
  s.pairing = record_with_id(1);
  const std::int64_t now_secs = fakes.clock->unix / 1000;
  service.link->full_unlock_at = now_secs - 400;
  struct Case {
    std::optional<std::uint32_t> limit;
    bool wished;
  };
  for (const Case c : {Case{300, false}, Case{401, true}, Case{std::nullopt, true}}) {
    driver.on_message(SessionEvent{K::kLock});
    s.extension_unlock_wanted = true;
    service.link->policies = ext_unlock::ProxPolicies{c.limit};
    driver.on_message(SessionEvent{K::kUnlock});
    EXPECT_EQ(s.unlock_wish.has_value(), c.wished) << c.limit.value_or(0);
  }
}

// What a delivery leaves undone (the extension's record, which may wait for the keyring) is done
// after every step, with the proximity lock released.
TEST_F(CoreFixture, EveryStepFinishesTheDeliveryOffTheLock) {
  std::vector<bool> lock_free;
  fakes.receiver->on_finish = [&] {
    const bool free = service.mutex.try_lock();
    if (free) service.mutex.unlock();
    lock_free.push_back(free);
  };
  driver.tick();
  driver.on_message(SessionEvent{K::kLock});
  EXPECT_EQ(lock_free, (std::vector<bool>{true, true}));
}

// A grant whose extension slot is opened off the lock is journalled, and spends the wish, only
// once the slot opened; a vault unlock in the same grant was journalled already.
TEST_F(CoreFixture, AGrantsExtensionUnlockIsJournalledOnceItsSlotOpened) {
  auto& s = service.state;
  struct Case {
    bool with_app;
    bool opened;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.with_app << c.opened);
    fakes.events->logged.clear();
    s.extension_unlock_wanted = true;
    s.extension_grant_with_app = c.with_app;
    fakes.receiver->finish_result = c.opened;
    driver.on_message(SessionEvent{K::kOther});  // takes no lock: nothing settled
    EXPECT_TRUE(s.extension_grant_with_app);
    fakes.clock->advance(1'000);
    driver.tick();
    EXPECT_FALSE(s.extension_grant_with_app);
    EXPECT_EQ(s.extension_unlock_wanted, !c.opened);
    EXPECT_EQ(fakes.events->logged, c.opened && !c.with_app
                                        ? std::vector<std::string>{"extension_unlocked_by_phone"}
                                        : std::vector<std::string>{});
  }
}

TEST_F(CoreFixture, TickWritesTheSettingsTheCoreAsksFor) {
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const auto path = settings::settings_path();
  settings::Settings stored;
  stored.vault_address = "https://vault.example";
  ASSERT_TRUE(settings::save_settings(path, stored));

  service.state.pending_settings = settings_for(kMatchingId);
  fakes.clock->advance(1'000);
  driver.tick();
  EXPECT_FALSE(service.state.pending_settings);
  const auto loaded = settings::load_settings(path).settings;
  EXPECT_EQ(loaded.phone_nearby, settings_for(kMatchingId));
  EXPECT_EQ(loaded.vault_address, "https://vault.example");
  // Nothing asked: nothing written.
  ASSERT_TRUE(settings::save_settings(path, stored));
  driver.tick();
  EXPECT_EQ(settings::load_settings(path).settings.phone_nearby, std::nullopt);
}

// A settings value that the thread produced under the proximity lock (the automatic baseline)
// and has not written yet never lands after a change that the page made meanwhile: the file ends
// as the page left it, whichever thread reaches it last.
TEST_F(CoreFixture, AWaitingBaselineNeverOverwritesThePagesLaterChange) {
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  PublishedProxOps ops(service);
  const auto endpoint = prox_ops_endpoint_for([&] { return &ops; });
  auto baseline = settings_for(kMatchingId);
  baseline.baseline_dbm = -64;
  prox_page::ProxSet extension_off;
  extension_off.unlock_extension = false;
  struct Case {
    const char* name;
    std::vector<prox_page::ProxRequest> page;
    std::optional<bool> unlock_extension;  // none: no phone-nearby part left
  };
  const Case cases[] = {
      {"unpair", {prox_page::ProxUnpair{}}, std::nullopt},
      {"set", {extension_off}, false},
      {"unpair then set", {prox_page::ProxUnpair{}, extension_off}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings stored;
    stored.vault_address = "https://vault.example";
    ASSERT_TRUE(settings::save_settings(settings::settings_path(), stored));
    auto& s = service.state;
    s.pairing = record_with_id(1);
    s.unlock_extension = true;
    {
      std::lock_guard lock(service.mutex);
      service.settings_writes.produce(baseline);
    }
    for (const auto& request : c.page) (void)prox_page::handle_prox_request(endpoint, request);
    fakes.clock->advance(1'000);
    driver.tick();
    const auto after = settings::load_settings(settings::settings_path()).settings;
    EXPECT_EQ(after.vault_address, "https://vault.example");
    ASSERT_EQ(after.phone_nearby.has_value(), c.unlock_extension.has_value());
    if (c.unlock_extension) {
      EXPECT_EQ(after.phone_nearby->unlock_extension, *c.unlock_extension);
    }
  }
}

// The vault-address change signs out through the prox handler, as the page's op would.
// A failure ends Phone nearby with the key the phone delivered: nothing could take it any more,
// and it must not wait in memory for the next lock.
TEST_F(CoreFixture, AFailureEndsTheDeliveredKeyWithTheService) {
  service.link->held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 5};
  end_after_failure(service);
  EXPECT_TRUE(service.stopped.load());
  EXPECT_FALSE(service.link->held_key.held);
}

TEST_F(CoreFixture, SigningOutForgetsThePairingOnce) {
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  settings::Settings stored;
  stored.vault_address = "https://vault.example";
  stored.phone_nearby = settings_for(kMatchingId);
  ASSERT_TRUE(settings::save_settings(settings::settings_path(), stored));
  PublishedProxOps ops(service);
  const auto endpoint = prox_ops_endpoint_for([&] { return &ops; });
  const auto sign_out = [&] {
    return prox_page::handle_prox_request(endpoint, prox_page::ProxSignedOut{});
  };

  auto& s = service.state;
  s.pairing = record_with_id(1);
  fakes.store->stored = record_with_id(1);
  s.unlock_app = false;
  s.personal_timeout_secs = 60;
  s.verified_clients = {4};
  service.link->held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 5};
  EXPECT_EQ(sign_out().status, 200);
  EXPECT_FALSE(s.pairing);
  EXPECT_FALSE(fakes.store->stored);
  EXPECT_TRUE(s.unlock_app);
  EXPECT_FALSE(s.personal_timeout_secs);
  EXPECT_TRUE(s.verified_clients.empty());
  EXPECT_FALSE(service.link->held_key.held);
  EXPECT_EQ(fakes.events->pushed, std::vector<std::string>{"phone_unpaired"});
  const auto after = settings::load_settings(settings::settings_path()).settings;
  EXPECT_EQ(after.phone_nearby, std::nullopt);
  EXPECT_EQ(after.vault_address, "https://vault.example");
  // Without a pairing the file is cleared all the same, and no event is recorded.
  sign_out();
  EXPECT_EQ(fakes.store->clears, 2);
  EXPECT_EQ(fakes.events->pushed.size(), 1u);
  // Once stopped, nothing is forgotten and the settings stay.
  s.pairing = record_with_id(1);
  ASSERT_TRUE(settings::save_settings(settings::settings_path(), stored));
  service.stopped = true;
  const auto stopped = sign_out();
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(prox_page::write_answer_body(stopped.body).view(), R"({"error":"stopped"})");
  EXPECT_TRUE(s.pairing);
  EXPECT_EQ(settings::load_settings(settings::settings_path()).settings.phone_nearby,
            settings_for(kMatchingId));
}

TEST_F(CoreFixture, APairingOutOfTheKeysReachIsLoadedOnceTheKeyIsBack) {
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  settings::Settings stored;
  stored.phone_nearby = settings_for(kMatchingId);
  ASSERT_TRUE(settings::save_settings(settings::settings_path(), stored));
  auto protector = std::make_shared<testing::FakeStoreProtector>();
  SealedPairingStore store(
      std::make_unique<SealedFile>(config / "phone-nearby.bin", kPairingStoreLabel, protector));
  ASSERT_TRUE(store.save(record_with_id(1), 1));
  auto disk = std::make_shared<testing::FakeDisk>();
  disk->put("{}");
  service.link->attach_ext(ext_unlock::ExtUnlockState::build(
      std::make_unique<testing::FakeSealedStore>(disk), std::nullopt, random));

  protector->key_available = false;
  const std::int64_t start = fakes.clock->monotonic;
  driver.retry_pairing_load(store, start + 30'000, 30'000);
  fakes.clock->advance(1'000);
  driver.tick();
  EXPECT_TRUE(driver.pairing_load_pending());
  fakes.clock->advance(29'000);
  driver.tick();  // tried: still out of reach, the file kept
  EXPECT_TRUE(driver.pairing_load_pending());
  EXPECT_TRUE(std::filesystem::exists(config / "phone-nearby.bin"));
  protector->key_available = true;
  fakes.clock->advance(29'000);
  driver.tick();  // not yet time
  EXPECT_FALSE(service.state.pairing);
  fakes.clock->advance(1'000);
  driver.tick();
  EXPECT_FALSE(driver.pairing_load_pending());
  ASSERT_TRUE(service.state.pairing);
  // The settings name this pairing: their margin, baseline and switches apply.
  EXPECT_EQ(service.state.pairing->far_margin_db, 22);
  EXPECT_FALSE(service.state.pairing->baseline_dbm);
  EXPECT_FALSE(service.state.unlock_app);
  EXPECT_EQ(service.state.personal_timeout_secs, 45u);
  EXPECT_EQ(disk->clears, 0);

  // A pairing made meanwhile wins over the file; a file now known to be gone takes the
  // extension's key pair with it.
  driver.retry_pairing_load(store, 0, 30'000);
  driver.tick();
  EXPECT_FALSE(driver.pairing_load_pending());
  service.state.pairing.reset();
  store.clear(2);
  driver.retry_pairing_load(store, 0, 30'000);
  driver.tick();
  EXPECT_FALSE(driver.pairing_load_pending());
  EXPECT_FALSE(service.state.pairing);
  EXPECT_EQ(disk->clears, 1);
}

// The keyring is locked at login, so the page shows "not paired" and the user starts pairing; the
// attempt ends without a pairing (cancelled, expired, or not saved for the same locked keyring).
// The retry goes on through the attempt: once the key is back the stored pairing loads.
TEST_F(CoreFixture, AnAttemptThatEndsWithoutAPairingLeavesTheRetryRunning) {
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  PublishedProxOps ops(service);
  const auto endpoint = prox_ops_endpoint_for([&] { return &ops; });
  const auto ask = [&](prox_page::ProxRequest request) {
    return prox_page::handle_prox_request(endpoint, std::move(request));
  };
  const auto tick_for = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      fakes.clock->advance(1'000);
      driver.tick();
    }
  };
  struct Case {
    const char* name;
    std::function<void()> end_attempt;
  };
  const Case cases[] = {
      {"cancelled", [&] { ask(prox_page::ProxPairCancel{}); }},
      {"expired", [&] { tick_for(121); }},
      // As the confirmation ends when the store refuses its save.
      {"not saved",
       [&] {
         std::lock_guard lock(service.mutex);
         service.state.pending_pairing.reset();
         service.state.pairing_end_reason = "not_saved";
       }},
      // A lock of the vault page only moves the count; the thread's next step ends the attempt.
      {"vault locked",
       [&] {
         ext_unlock::note_vault_lock(*service.link);
         EXPECT_TRUE(service.state.pending_pairing);
         driver.tick();
         EXPECT_FALSE(service.state.pairing_end_reason) << "no reason the page does not know";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto protector = std::make_shared<testing::FakeStoreProtector>();
    SealedPairingStore store(
        std::make_unique<SealedFile>(config / "phone-nearby.bin", kPairingStoreLabel, protector));
    ASSERT_TRUE(store.save(record_with_id(1), 1));
    protector->key_available = false;
    service.state.pairing.reset();
    driver.retry_pairing_load(store, fakes.clock->monotonic + 30'000, 30'000);

    const auto started = ask(
        prox_page::ProxPairStart{*codec::parse_uuid("8f14e45f-ceea-467f-a0e6-3f2c1d0b9a87"), "PC"});
    ASSERT_EQ(started.body.count("qr"), 1u);
    tick_for(31);  // a try while the attempt is under way: the key is still out of reach
    c.end_attempt();
    ASSERT_FALSE(service.state.pending_pairing);
    ASSERT_FALSE(service.state.pairing);
    EXPECT_TRUE(driver.pairing_load_pending());

    protector->key_available = true;
    tick_for(65);
    EXPECT_TRUE(std::filesystem::exists(config / "phone-nearby.bin"));
    EXPECT_FALSE(driver.pairing_load_pending());
    ASSERT_TRUE(service.state.pairing);
    EXPECT_EQ(service.state.pairing->pairing_id[0], 1);
  }
}

// The baseline's save waits until the proximity lock is released; a file that the page cleared
// meanwhile, under a newer version, is never written over with the older pairing.
TEST_F(CoreFixture, ADeferredPairingSaveNeverUndoesALaterChange) {
  auto& s = service.state;
  s.pairing = record_with_id(1);
  fakes.store->stored = record_with_id(1);
  for (const bool cleared_meanwhile : {false, true}) {
    SCOPED_TRACE(cleared_meanwhile);
    auto changed = record_with_id(1);
    changed.baseline_dbm = -64;
    s.deferred_pairing_save =
        proximity::DeferredPairingSave{std::move(changed), ++s.pairing_version};
    if (cleared_meanwhile) proximity::clear_pairing_file(s);
    fakes.clock->advance(1'000);
    driver.tick();
    EXPECT_FALSE(s.deferred_pairing_save);
    if (cleared_meanwhile) {
      EXPECT_FALSE(fakes.store->stored);
    } else {
      ASSERT_TRUE(fakes.store->stored);
      EXPECT_EQ(fakes.store->stored->baseline_dbm, -64);
    }
  }
}

// While the pairing load waits for the user's key, the ticks leave the settings file alone: a
// broken file is moved aside at its first read, so it shows every read.
TEST_F(CoreFixture, AWaitingPairingLoadReadsNoSettings) {
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const auto path = settings::settings_path();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "{";
  auto protector = std::make_shared<testing::FakeStoreProtector>();
  SealedPairingStore store(
      std::make_unique<SealedFile>(config / "phone-nearby.bin", kPairingStoreLabel, protector));
  ASSERT_TRUE(store.save(record_with_id(1), 1));
  protector->key_available = false;
  driver.retry_pairing_load(store, fakes.clock->monotonic + 3'000, 3'000);
  for (int i = 0; i < 10; ++i) {
    fakes.clock->advance(1'000);
    driver.tick();
  }
  EXPECT_TRUE(driver.pairing_load_pending());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".bad"));
  // The key is back: the pairing comes with a read of the settings.
  protector->key_available = true;
  fakes.clock->advance(3'000);
  driver.tick();
  EXPECT_TRUE(service.state.pairing);
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".bad"));
}

// --- a stalled system service, with logind's stand-in on a private system bus ---

// The hand-moved clock of the fakes, whose idle time comes from logind, watched as the app's is.
class LogindIdleClock final : public proximity::Clock {
 public:
  std::int64_t monotonic_ms() const override { return monotonic.load(); }
  std::int64_t unix_ms() const override { return 1'700'000'000'000; }
  std::int64_t idle_ms() const override { return watch_.latest(); }
  std::atomic<std::int64_t> monotonic{1'000'000};

 private:
  std::unique_ptr<IdleSource> source_ = logind_idle_source();
  IdleWatch watch_{[this] { return source_->idle_ms(); }};
};

// The phone goes away while logind answers nothing (stopped by SIGSTOP, its bus name kept): the
// tick takes the last idle reading without waiting, so the vault page is locked within the usual
// time; the PC's lock waits for logind on its own thread, a prox op answers at once all along,
// and the PC's lock is reported only once logind has taken it.
TEST(ProxStall, AStalledLogindHoldsUpNoProxOp) {
  ::setenv("XDG_SESSION_ID", "c1", 1);
  testing::TempFolder folder;
  testing::PrivateSystemBus bus(folder.path());
  ASSERT_TRUE(bus.start());

  std::mutex log_mutex;
  std::vector<std::string> logged;
  const auto log = [&](std::string_view name) {
    std::lock_guard lock(log_mutex);
    logged.emplace_back(name);
  };
  auto link = std::make_shared<ext_unlock::PhoneUnlockState>();
  link->session_locked = false;
  link->vault_locked = false;
  std::atomic<int> vault_locks{0};
  auto clock = std::make_unique<LogindIdleClock>();
  LogindIdleClock& time = *clock;
  auto receiver = std::make_unique<ext_unlock::PhoneUnlockReceiver>(
      link, time, [&] { ++vault_locks; }, nullptr);
  ProxService service;
  service.link = link;
  testing::FakeRandom random;
  service.state = proximity::new_proximity_state(
      proximity::ProxHooks(
          std::make_unique<testing::FakeBleLink>(), std::make_unique<LogindPcLock>(log),
          std::make_unique<testing::FakeKeepAwake>(), std::move(clock), std::move(receiver),
          std::make_unique<ProxEventSink>(link, log, [] { return 0; }),
          std::make_unique<testing::FakePairingStore>()),
      random, std::nullopt, true, true, /*session_locked=*/false);
  auto& s = service.state;
  s.pairing = testing::sample_pairing_record();
  s.policies = proximity::ProxPolicies{10, true, true};
  proximity::apply_detector_config(s);
  for (int i = 0; i < 2; ++i) {
    proximity::run_actions(s, s.detector.on_rssi_reading(time.monotonic, 20, -50, false, 0));
    time.monotonic += 1'000;
  }
  ASSERT_EQ(s.detector.mode(), proximity::DetectorMode::kNear);
  CoreDriver driver(service);
  PublishedProxOps ops(service);
  const auto endpoint = prox_ops_endpoint_for([&] { return &ops; });

  ASSERT_TRUE(bus.pause_logind(true));
  std::this_thread::sleep_for(1500ms);  // the idle watch's next reading is waiting for logind
  time.monotonic += 11'000;
  std::atomic<bool> ticked{false};
  std::atomic<std::int64_t> tick_ms{0};
  std::thread tick([&] {
    const auto started = std::chrono::steady_clock::now();
    driver.tick();
    tick_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    ticked = true;
  });
  // Prox ops all through the tick and the lock after it, each well within the bound.
  const auto until = std::chrono::steady_clock::now() + 60s;
  const auto times = testing::ask_status_while(endpoint, [&](int asked) {
    return (!ticked || asked < 5) && std::chrono::steady_clock::now() < until;
  });
  tick.join();
  EXPECT_LT(tick_ms.load(), 2'000);  // the usual time: the tick, not logind's call time-outs
  EXPECT_LT(times.slowest, 2s);
  EXPECT_GE(times.asked, 5);
  {
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(s.detector.mode(), proximity::DetectorMode::kAway);
  }
  EXPECT_EQ(vault_locks.load(), 1);
  EXPECT_TRUE(link->vault_locked);
  {
    std::lock_guard lock(link->recent_events_mutex);
    EXPECT_TRUE(link->recent_events.empty());  // nothing said while logind has not answered
  }

  // logind answers: the lock that waited for it is taken, and only now reported.
  ASSERT_TRUE(bus.pause_logind(false));
  const auto reported = [&] {
    std::lock_guard lock(link->recent_events_mutex);
    return link->recent_events.size() == 1 &&
           link->recent_events.back().kind == "pc_locked_phone_away";
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!reported() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // A call that waited longer than its time-out was given up: then there is no lock to report.
  if (bus.calls_of(testing::kSession, "Lock") == 1) {
    EXPECT_TRUE(reported());
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(logged, std::vector<std::string>{"pc_locked_phone_away"});
  } else {
    s.hooks.pc_lock.reset();  // waits for the lock's thread to give up
    EXPECT_FALSE(reported());
    std::lock_guard lock(log_mutex);
    EXPECT_TRUE(logged.empty());
  }
}

TEST(ProxThread, WithoutTheLinkItEndsAtOnceAndStaysStarting) {
  auto [sender, receiver] = thread::channel<ext_unlock::ProxMessage>();
  prox_thread_main({"/nonexistent", std::move(receiver), {}});
  EXPECT_EQ(prox_phase(), ProxPhase::kStarting);
}

}  // namespace
}  // namespace pelmoran::prox

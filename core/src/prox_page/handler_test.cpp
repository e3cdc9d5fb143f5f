/*
 * Tests for handle_prox_request and RoutedProxOps, run against a FakeService built on
 * FakeProxCore. The fixture's endpoint lambdas read fixture fields (published_, link_set_, now_,
 * computer_name_), so each test sets those to put Phone nearby in the state it needs: not
 * published, link set, running or stopped. FakeService::core() checks that the proximity lock is
 * held, and update_settings checks that it is free, so every test also checks the lock order.
 * Settings writes land in file_ and are counted in settings_updates_, so a test can see whether
 * the file was touched and what it now holds.
 */
#include "prox_page/handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_prox_core.hpp"

namespace pelmoran::prox_page {
namespace {

// Serializes the body the way replies are written, so tests compare exact JSON text.
std::string written(const ProxReply& reply) {
  return std::string(write_answer_body(reply.body).view());
}

class FakeService final : public ProxService {
 public:
  bool stopped() const override { return is_stopped; }
  ext_unlock::PhoneUnlockState& shared() override { return shared_state; }
  std::mutex& proximity_lock() override { return lock; }
  // Any handler call that reaches the core state without holding the proximity lock fails here.
  ProxCore& core() override {
    // The handler reaches the state only under the proximity lock; another thread must find it
    // taken (the owner itself may not ask).
    bool taken = false;
    // A separate thread probes the lock, because a failed try_lock there means the lock really is
    // held. When the probe wins the lock, it releases it at once.
    std::thread([&] {
      taken = !lock.try_lock();
      if (!taken) lock.unlock();
    }).join();
    EXPECT_TRUE(taken);
    return fake;
  }
  SettingsWrites& settings_writes() override { return writes; }
  // No lock check here: the handler seals with the proximity lock released.
  std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) override {
    return fake.seal_pairing(record);
  }
  // The deferred save is kept as a clone in fake.saved, where a test can inspect it.
  void save_pairing(const proximity::DeferredPairingSave& save) override {
    fake.saved = save.record.clone();
  }

  bool is_stopped = false;
  ext_unlock::PhoneUnlockState shared_state;
  std::mutex lock;
  testing::FakeProxCore fake;
  SettingsWrites writes;
};

class ProxHandler : public ::testing::Test {
 protected:
  ProxHandler() {
    // Returns null until published_ is set, just as the service is null before the phone-nearby
    // thread publishes it.
    endpoint_.service = [this] { return published_ ? &service_ : nullptr; };
    endpoint_.link_state = [this] { return link_set_ ? &link_shared_ : nullptr; };
    endpoint_.monotonic_ms = [this] { return now_; };
    endpoint_.computer_name = [this] { return computer_name_; };
    // Stands in for the settings lock's read-modify-write and applies the change straight to
    // file_.
    endpoint_.update_settings = [this](const std::function<void(settings::Settings&)>& change) {
      // Never inside the proximity lock.
      EXPECT_TRUE(service_.lock.try_lock());
      service_.lock.unlock();
      ++settings_updates_;
      change(file_);
    };
  }

  ProxReply ask(ProxRequest request) { return handle_prox_request(endpoint_, std::move(request)); }

  // One request of each kind, so a refusal can be checked across every op.
  static std::vector<ProxRequest> every_op() {
    return {ProxStatus{},
            ProxPairStart{},
            ProxPairStep{},
            ProxPairConfirm{},
            ProxPairCancel{},
            ProxUnpair{},
            ProxSignedOut{},
            ProxSet{},
            ProxRemeasure{},
            ProxPolicies{},
            ProxVaultState{true, 5, false},
            ProxTake{},
            ProxEventsTake{}};
  }

  ProxEndpoint endpoint_;
  FakeService service_;
  bool published_ = false;
  bool link_set_ = false;
  ext_unlock::PhoneUnlockState link_shared_;
  std::int64_t now_ = 10'000;
  std::optional<std::string> computer_name_ = "DESK-7";
  int settings_updates_ = 0;
  // Starts with phone_nearby set, so both a clear and a replacement show up when the file is
  // compared.
  settings::Settings file_{"https://vault.example", true, false, true,
                           settings::PhoneNearby{"ab", 10, 20, std::int8_t{-60}, false, true}};
};

TEST_F(ProxHandler, BeforePhoneNearbyIsUpEveryOpIsStarting) {
  for (const bool link : {false, true}) {
    link_set_ = link;
    for (ProxRequest& request : every_op()) {
      // With the link set, an early vault state is recorded and answered 200, so it is tested on
      // its own.
      if (link && std::holds_alternative<ProxVaultState>(request)) continue;
      const ProxReply reply = ask(std::move(request));
      EXPECT_EQ(reply.status, 503);
      EXPECT_EQ(written(reply), R"({"error":"starting"})");
    }
  }
  // Without the link the page's lock state goes nowhere.
  link_set_ = false;
  EXPECT_EQ(ask(ProxVaultState{true, 123, false}).status, 503);
  // The link's state stays as it was built: still locked, with no full-unlock time.
  EXPECT_TRUE(link_shared_.vault_locked.load());
  EXPECT_EQ(link_shared_.full_unlock_at, std::nullopt);
  EXPECT_EQ(settings_updates_, 0);
}

// Through the endpoint's router: exactly one request, whitespace alone after it, or 400.
TEST_F(ProxHandler, TheRouterRefusesWhatDoesNotDecodeAndAnswersTheRest) {
  RoutedProxOps routed(endpoint_);
  struct Case {
    std::string_view body;
    std::uint16_t status;
    std::string_view reply;
  };
  constexpr std::string_view kStarting = R"({"error":"starting"})";
  constexpr std::string_view kRefused = R"({"error":"refused"})";
  // Bodies that fail to decode get 400 from the router: an extra field, an unknown op, the wrong
  // case, a missing accountId, or a marginDb of 256. A marginDb of 7 decodes and reaches the
  // handler.
  const Case before_up[] = {
      {R"({"op":"proxStatus"})", 503, kStarting},
      {" {\"op\":\"proxStatus\"} \t\r\n", 503, kStarting},
      {R"({"op":"proxStatus","x":1})", 400, kRefused},
      {R"({"op":"prox"})", 400, kRefused},
      {R"({"op":"proxstatus"})", 400, kRefused},
      {R"({"op":"proxTake"})", 400, kRefused},  // its accountId is required
      {R"({"op":"proxSet","marginDb":256})", 400, kRefused},
      {R"({"op":"proxSet","marginDb":7})", 503, kStarting},
  };
  for (const Case& c : before_up) {
    const auto reply = quick::dispatch_desktop_request(c.body, routed);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body.view(), c.reply) << c.body;
  }
  // Not a prox body at all (anything but whitespace after the object too): left to the quick ops.
  EXPECT_FALSE(quick::dispatch_desktop_request(R"({"op":"hello"})", routed));
  // Trailing non-whitespace means the body is not a prox request, so the router returns nothing
  // rather than a 400.
  EXPECT_FALSE(quick::dispatch_desktop_request(R"({"op":"proxStatus"} {})", routed));

  published_ = true;
  const auto status = quick::dispatch_desktop_request(R"({"op":"proxStatus"})", routed);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(status->body.view().starts_with(R"({"keepAwake":false,)")) << status->body.view();
}

TEST_F(ProxHandler, AnEarlyVaultStateIsRecordedOnTheLink) {
  link_set_ = true;
  // A held key is set up so the test can see whether the vault state drops it.
  link_shared_.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 0};
  ProxReply reply = ask(ProxVaultState{true, 123, false});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(written(reply), "{}");
  EXPECT_FALSE(link_shared_.vault_locked.load());
  EXPECT_EQ(link_shared_.full_unlock_at, std::optional<std::int64_t>(123));
  EXPECT_FALSE(link_shared_.held_key.held.has_value());

  link_shared_.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 0};
  // This state leaves full_unlock_at at 123 and keeps the key, while vault_locked becomes true.
  reply = ask(ProxVaultState{false, std::nullopt, true});
  EXPECT_EQ(written(reply), "{}");
  EXPECT_TRUE(link_shared_.vault_locked.load());
  EXPECT_EQ(link_shared_.full_unlock_at, std::optional<std::int64_t>(123));
  EXPECT_TRUE(link_shared_.held_key.held.has_value());
}

TEST_F(ProxHandler, AfterPhoneNearbyStoppedEveryOpIsStoppedAndChangesNothing) {
  published_ = true;
  link_set_ = true;
  service_.is_stopped = true;
  // A pairing is put in place so the test can show that a stopped service clears nothing.
  service_.fake.pairing_record.emplace();
  for (ProxRequest& request : every_op()) {
    const ProxReply reply = ask(std::move(request));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(written(reply), R"({"error":"stopped"})");
  }
  EXPECT_TRUE(service_.fake.pairing_record.has_value());
  EXPECT_EQ(service_.fake.file_clears, 0);
  EXPECT_TRUE(service_.shared_state.vault_locked.load());
  EXPECT_TRUE(link_shared_.vault_locked.load());
  EXPECT_EQ(settings_updates_, 0);
}

TEST_F(ProxHandler, RunningAnswersWithThePcNameAsThePlatformGivesIt) {
  published_ = true;
  const struct {
    std::optional<std::string> platform;
    std::string_view given;
  } cases[] = {
      {"DESK-7", "DESK-7"},
      {"", ""},
      {std::nullopt, "PC"},
      {"DESK\xFF", "PC"},
  };
  for (const auto& c : cases) {
    computer_name_ = c.platform;
    const ProxReply reply = ask(ProxEventsTake{});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(written(reply), R"({"events":[],"pcName":")" + std::string(c.given) + "\"}");
  }
  EXPECT_EQ(settings_updates_, 0);
}

TEST_F(ProxHandler, TheOpIsTimedByTheEndpointsMonotonicClock) {
  published_ = true;
  service_.shared_state.session_locked = false;
  service_.shared_state.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 1'000};
  // The key was held at 1000. At 31000, 30000 ms have passed and take gives none; at 30999, 29999
  // ms have passed and take still gives the secret.
  now_ = 31'000;
  EXPECT_EQ(written(ask(ProxTake{})), R"({"result":"none"})");
  // The key is held again so the second take does not depend on what the first one left.
  service_.shared_state.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 1'000};
  now_ = 30'999;
  EXPECT_EQ(written(ask(ProxTake{})),
            R"({"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
}

// What the page's bridge swaps in for a page that locked since it asked travels with the key
// through the router, and only with it; a lock the app asks of the page drops the key itself.
TEST_F(ProxHandler, TheKeyCarriesWhatALockLeavesAndALockDropsIt) {
  published_ = true;
  service_.shared_state.session_locked = false;
  RoutedProxOps routed(endpoint_);
  constexpr std::string_view kTake =
      R"({"op":"proxTake","accountId":"0f8e4b1c-2d3a-4e5f-8a9b-0c1d2e3f4a5b"})";
  const auto hold = [this] {
    service_.shared_state.held_key.held = ext_unlock::HeldKey{secret::SecretBytes(32), 9'000};
  };

  hold();
  auto reply = quick::dispatch_desktop_request(kTake, routed);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.view(), R"({"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  // Only the reply that carries the key carries if_locked; the next take and a status both come
  // back with it empty.
  EXPECT_EQ(reply->if_locked, R"({"result":"none"})");
  for (const std::string_view body : {kTake, std::string_view(R"({"op":"proxStatus"})")}) {
    reply = quick::dispatch_desktop_request(body, routed);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->if_locked, "") << body;
  }

  hold();
  // A lock noted by the app drops the held key at once, so the take finds none and no if_locked
  // goes with it.
  ext_unlock::note_vault_lock(service_.shared_state);
  EXPECT_FALSE(service_.shared_state.held_key.held.has_value());
  reply = quick::dispatch_desktop_request(kTake, routed);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.view(), R"({"result":"none"})");
  EXPECT_EQ(reply->if_locked, "");
}

TEST_F(ProxHandler, TheSettingsFileFollowsTheAnswerOutsideTheProximityLock) {
  published_ = true;
  const settings::Settings before = file_;

  // An answer that keeps the settings never reaches update_settings.
  ask(ProxStatus{});  // keeps: the file is neither read nor written
  EXPECT_EQ(settings_updates_, 0);

  ask(ProxUnpair{});
  EXPECT_EQ(settings_updates_, 1);
  settings::Settings expected = before;
  expected.phone_nearby.reset();
  EXPECT_EQ(file_, expected);

  proximity::PcPairingRecord record;
  // A last id byte of 0x0f appears in the settings file as the 32-digit hex id ending in "0f".
  record.pairing_id[15] = 0x0f;
  record.far_margin_db = 21;
  service_.fake.pairing_record = std::move(record);
  service_.fake.personal_timeout = 45;
  // The file takes the personal timeout (45) and far margin (21) from the fake's state.
  ask(ProxSet{});
  EXPECT_EQ(settings_updates_, 2);
  expected.phone_nearby =
      settings::PhoneNearby{"0000000000000000000000000000000f", 45, 21, std::nullopt, true, true};
  EXPECT_EQ(file_, expected);
}

TEST_F(ProxHandler, OnlyTheNamedPairingIsUndoneWithItsSettings) {
  RoutedProxOps routed(endpoint_);
  proximity::PcPairingRecord record;
  record.pairing_id[15] = 0x0f;
  service_.fake.pairing_record = std::move(record);
  const std::string id = "0000000000000000000000000000000f";
  const settings::Settings before = file_;

  // Nothing is undone before Phone nearby is up, after it stopped, or for another id. The other
  // ids are a different id, one too short, one too long, one with non-hex digits, and an empty
  // one.
  routed.undo_untaken_pairing(id);  // before Phone nearby is up
  published_ = true;
  service_.is_stopped = true;
  routed.undo_untaken_pairing(id);
  service_.is_stopped = false;
  for (const std::string& other :
       {std::string("0000000000000000000000000000000e"), id.substr(2), id + "00",
        std::string("000000000000000000000000000000zz"), std::string()}) {
    routed.undo_untaken_pairing(other);
  }
  EXPECT_TRUE(service_.fake.pairing_record.has_value());
  EXPECT_EQ(settings_updates_, 0);

  // Only the exact id undoes the pairing, and that clears phone_nearby with a single settings
  // update.
  routed.undo_untaken_pairing(id);
  EXPECT_FALSE(service_.fake.pairing_record.has_value());
  EXPECT_EQ(settings_updates_, 1);
  settings::Settings expected = before;
  expected.phone_nearby.reset();
  EXPECT_EQ(file_, expected);
}

TEST_F(ProxHandler, AnUnsavedSettingsFileLeavesTheReplyAsItIs) {
  published_ = true;
  // A settings writer that writes nothing leaves the reply unchanged: 200 with {}.
  endpoint_.update_settings = [](const std::function<void(settings::Settings&)>&) {};
  const ProxReply reply = ask(ProxUnpair{});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(written(reply), "{}");
}

}  // namespace
}  // namespace pelmoran::prox_page

/*
 * Tests answer_prox_op one op at a time against FakeProxCore and a real PhoneUnlockState. Each
 * test compares the exact compact text of the answer, its settings change, and the state left
 * behind. The fixture pairs the core by installing a record, and attaches an extension bridge
 * backed by a fake sealed store on a shared fake disk. It also places a vault key with a given
 * delivery time. Expected bodies list members in byte order because SecretJson sorts its object
 * names.
 */
#include "prox_page/answers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/codec.hpp"
#include "fakes/fake_prox_core.hpp"
#include "fakes/fake_random.hpp"
#include "fakes/fake_sealed_store.hpp"

namespace pelmoran::prox_page {
namespace {

using testing::FakeDisk;
using testing::FakeProxCore;

// Writes the body through the same path the page's replies take.
std::string written(const ProxAnswer& answer) {
  return std::string(write_answer_body(answer.body).view());
}

proximity::PcPairingRecord paired_record() {
  proximity::PcPairingRecord record;
  // Id byte i is i*17 for i from 0 to 15, so its hex form is fixed for every test that reads it.
  for (std::uint8_t i = 0; i < 16; ++i) record.pairing_id[i] = static_cast<std::uint8_t>(i * 17);
  record.s_pc = secret::SecretBytes(32);
  record.v_pc = secret::SecretBytes(32);
  record.phone_name = "Ana's phone";
  return record;
}

class ProxAnswers : public ::testing::Test {
 protected:
  // Defaults to monotonic time 0 and a fixed PC name; only the take and events tests pass other
  // values.
  ProxAnswer ask(ProxRequest request, std::int64_t now = 0, std::string_view pc_name = "DESK") {
    return answer_prox_op(core_, shared_, std::move(request), now, pc_name);
  }
  void pair() { core_.pairing_record = paired_record(); }
  // An extension bridge with a key pair on disk, attached to the shared state.
  void attach_ext() {
    // Building on a fake sealed store over disk_ and enrolling a key pair leaves a file on disk_.
    // The policies test uses that file to see the key pair forgotten.
    ext_ = ext_unlock::ExtUnlockState::build(std::make_unique<testing::FakeSealedStore>(disk_),
                                             std::nullopt, ext_random_);
    const std::array<std::uint8_t, 32> phone_secret{7};
    ext_->enroll_ext_keypair(phone_secret);
    shared_.attach_ext(ext_);
  }
  void hold_key(std::int64_t delivered_at_ms) {
    secret::SecretBytes key(32);
    // Key byte i is 0xA0 + i, the same 32 bytes the take test encodes as its expected secret.
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    shared_.held_key.held = ext_unlock::HeldKey{std::move(key), delivered_at_ms};
  }

  FakeProxCore core_;
  ext_unlock::PhoneUnlockState shared_;
  testing::FakeRandom ext_random_;
  std::shared_ptr<FakeDisk> disk_ = std::make_shared<FakeDisk>();
  std::shared_ptr<ext_unlock::ExtUnlockState> ext_;
};

TEST_F(ProxAnswers, FreshStatusIsExactlyTheUnpairedOffObject) {
  const ProxAnswer answer = ask(ProxStatus{});
  // With nothing paired, every optional field is null, and so are the settings, since
  // current_settings finds no pairing.
  EXPECT_EQ(written(answer),
            R"({"keepAwake":false,"linked":false,"note":null,"noteText":null,"pairedWith":null,)"
            R"("paused":false,"settings":null,"signal":null,"state":"off"})");
  EXPECT_EQ(answer.status, 200);
  // Status never changes the settings file.
  EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
}

TEST_F(ProxAnswers, StatusOfAPairedNearPhone) {
  pair();
  core_.personal_timeout = 90;
  core_.unlock_extension_on = false;
  core_.snapshot.mode = proximity::DetectorMode::kNear;
  core_.snapshot.signal = SignalFigures{-61, -70, -83};
  core_.snapshot.linked = true;
  core_.snapshot.keep_awake = true;
  // SignalFigures is given now, near and far in that order, as the written signal object shows.
  // baselineDbm is null because the record sets none.
  EXPECT_EQ(
      written(ask(ProxStatus{})),
      R"({"keepAwake":true,"linked":true,"note":null,"noteText":null,)"
      R"("pairedWith":"Ana's phone","paused":false,"settings":{"baselineDbm":null,)"
      R"("farMarginDb":25,"personalTimeoutSecs":90,"unlockApp":true,)"
      R"("unlockExtension":false},"signal":{"far":-83,"near":-70,"now":-61},"state":"near"})");
}

TEST_F(ProxAnswers, StatusNamesTheModeAndExplainsOnlyTwoNotes) {
  const struct {
    proximity::DetectorMode mode;
    std::optional<std::string_view> note;
    std::string_view expected_tail;
  } cases[] = {
      {proximity::DetectorMode::kArming, "no_peripheral_role",
       R"("note":"no_peripheral_role","noteText":"This PC's Bluetooth can't do this. A USB )"
       R"(Bluetooth 5 adapter fixes it.","pairedWith":null,"paused":true,"settings":null,)"
       R"("signal":null,"state":"searching"})"},
      {proximity::DetectorMode::kAway, "policy_off",
       R"("note":"policy_off","noteText":"Your administrator turned off Phone nearby.",)"
       R"("pairedWith":null,"paused":true,"settings":null,"signal":null,"state":"gone"})"},
      {proximity::DetectorMode::kPaused, "pc_bluetooth_off",
       R"("note":"pc_bluetooth_off","noteText":null,"pairedWith":null,"paused":true,)"
       R"("settings":null,"signal":null,"state":"paused"})"},
  };
  // The fixture carries over between cases, so each case sets mode, note and paused before asking.
  for (const auto& c : cases) {
    core_.snapshot.mode = c.mode;
    core_.snapshot.note = c.note;
    core_.snapshot.paused = true;
    // Only the two known notes get a noteText; pc_bluetooth_off is written as the note, but its
    // text is null.
    EXPECT_EQ(written(ask(ProxStatus{})),
              R"({"keepAwake":false,"linked":false,)" + std::string(c.expected_tail));
  }
}

TEST_F(ProxAnswers, SetOnAnUnpairedPcChangesNothing) {
  core_.personal_timeout = 40;
  // Empty, timeout, margin and unlock-app requests all meet no pairing, so each answers
  // not_paired.
  for (const ProxSet& request : {
           ProxSet{},
           ProxSet{std::optional<std::uint32_t>(5), {}, {}, {}},
           ProxSet{{}, 20, {}, {}},
           ProxSet{{}, {}, false, {}},
       }) {
    const ProxAnswer answer = ask(request);
    EXPECT_EQ(written(answer), R"({"error":"not_paired"})");
    EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
  }
  // Nothing is stored: the timeout stays 40, unlock-app stays on, no save runs, and no core call
  // such as apply_detector_config is made.
  EXPECT_EQ(core_.personal_timeout, std::optional<std::uint32_t>(40));
  EXPECT_TRUE(core_.unlock_app_on);
  EXPECT_EQ(core_.saves, 0);
  EXPECT_TRUE(core_.calls.empty());
}

TEST_F(ProxAnswers, SetOnAPairedPcAnswersAndRewritesTheSettings) {
  pair();
  const std::string id = codec::hex_encode(paired_record().pairing_id);
  // Cases run in order on the same core, so each starts from the state the previous one left.
  // saves counts every margin write, even one that leaves the value unchanged.
  const struct {
    ProxSet request;
    std::optional<std::uint32_t> timeout;
    std::uint8_t margin;
    bool unlock_app;
    int saves;
  } cases[] = {
      // No member: the current settings, still written back.
      {ProxSet{}, 30, 25, true, 0},
      {ProxSet{{}, 40, {}, {}}, 30, 25, true, 1},
      {ProxSet{{}, 3, {}, {}}, 30, 15, true, 2},
      {ProxSet{{}, 15, {}, {}}, 30, 15, true, 3},
      {ProxSet{std::optional<std::uint32_t>(), {}, {}, {}}, std::nullopt, 15, true, 3},
      {ProxSet{std::optional<std::uint32_t>(5), {}, false, {}}, 5, 15, false, 3},
      {ProxSet{{}, {}, {}, true}, 5, 15, false, 3},
  };
  // Worked through the cases: margin 40 is clamped to 25 (save 1), 3 to 15 (save 2), and 15 stays
  // 15 (save 3). A present but empty timeout then stores null, timeout 5 with unlock-app off
  // stores both, and unlock-extension true leaves the others.
  core_.personal_timeout = 30;
  for (const auto& c : cases) {
    const ProxAnswer answer = ask(c.request);
    // baselineDbm stays null and unlockExtension stays true throughout, as the paired record and
    // the fake start them.
    const settings::PhoneNearby expected{id, c.timeout, c.margin, std::nullopt, c.unlock_app, true};
    EXPECT_EQ(answer.settings_change, SettingsChange(expected));
    // The body must match settings_reply for the same record, so set answers in the same shape as
    // remeasure.
    EXPECT_EQ(written(answer), written(settings_reply(expected, "not_paired")));
    EXPECT_EQ(core_.personal_timeout, c.timeout);
    EXPECT_EQ(core_.pairing_record->far_margin_db, c.margin);
    EXPECT_EQ(core_.saves, c.saves);
  }
  // A null timeout writes personalTimeoutSecs as null rather than leaving it out.
  EXPECT_EQ(written(ask(ProxSet{std::optional<std::uint32_t>(), {}, {}, {}})),
            R"({"settings":{"baselineDbm":null,"farMarginDb":15,"personalTimeoutSecs":null,)"
            R"("unlockApp":false,"unlockExtension":true}})");
}

TEST_F(ProxAnswers, AFailedSaveOfTheMarginStillAnswersTheNewValue) {
  pair();
  // A failed save still leaves the new margin in memory, in the settings change and in the
  // detector config.
  core_.save_succeeds = false;
  const ProxAnswer answer = ask(ProxSet{{}, 18, {}, {}});
  EXPECT_EQ(core_.pairing_record->far_margin_db, 18);
  ASSERT_TRUE(std::holds_alternative<settings::PhoneNearby>(answer.settings_change));
  EXPECT_EQ(std::get<settings::PhoneNearby>(answer.settings_change).far_margin_db, 18);
  EXPECT_TRUE(core_.called("apply_detector_config"));
}

TEST_F(ProxAnswers, RemeasureAnswersTheNewBaselineOrNoReading) {
  // With no reading the fake's take_baseline gives none, and the answer names no_reading.
  const ProxAnswer none = ask(ProxRemeasure{});
  EXPECT_EQ(written(none), R"({"error":"no_reading"})");
  EXPECT_EQ(none.settings_change, SettingsChange(KeepSettings{}));

  const settings::PhoneNearby measured{"00", 60, 20, std::int8_t{-67}, true, false};
  core_.baseline_result = measured;
  const ProxAnswer answer = ask(ProxRemeasure{});
  EXPECT_EQ(written(answer),
            R"({"settings":{"baselineDbm":-67,"farMarginDb":20,"personalTimeoutSecs":60,)"
            R"("unlockApp":true,"unlockExtension":false}})");
  // A reading goes out as a change that carries the measured record.
  EXPECT_EQ(answer.settings_change, SettingsChange(measured));
}

TEST_F(ProxAnswers, PoliciesOffEndTheAttemptAndForgetTheExtensionKeyPair) {
  pair();
  attach_ext();
  ASSERT_TRUE(disk_->file.has_value());
  core_.attempt.emplace();
  core_.unlock_request = core_.unlock_wait = core_.extension_armed = true;
  // The members are proximity, keep-awake, timeout and unlock limit. Proximity goes off while an
  // attempt is running and an unlock is pending.
  const ProxAnswer answer = ask(ProxPolicies{false, true, 120, 3600});
  // The policies op answers an empty object whatever it changed.
  EXPECT_EQ(written(answer), "{}");
  EXPECT_EQ(answer.settings_change, SettingsChange(KeepSettings{}));
  EXPECT_FALSE(core_.attempt.has_value());
  EXPECT_EQ(core_.reason, std::optional<std::string>("policy_off"));
  EXPECT_EQ(core_.page_policy, (PagePolicy{false, true, 120}));
  EXPECT_FALSE(core_.unlock_request || core_.unlock_wait || core_.extension_armed);
  EXPECT_TRUE(core_.called("apply_detector_config"));
  // set_ext_enabled(false) removed the key pair file from disk_ and left the extension not ready.
  EXPECT_FALSE(disk_->file.has_value());
  EXPECT_FALSE(ext_->ext_unlock_status(0).ready);
  ASSERT_TRUE(shared_.policies.has_value());
  EXPECT_EQ(shared_.policies->unlock_limit_secs, std::optional<std::uint32_t>(3600));

  // Without a limit the earlier one goes; without an attempt no reason is recorded.
  core_.reason.reset();
  ask(ProxPolicies{false, true, 120, std::nullopt});
  EXPECT_EQ(shared_.policies->unlock_limit_secs, std::nullopt);
  EXPECT_EQ(core_.reason, std::nullopt);
}

TEST_F(ProxAnswers, PoliciesKeepAPhoneUnlockInFlightOnlyWhenItCanComplete) {
  const struct {
    bool proximity;
    bool paired;
    bool attempt;
    bool available;
    bool kept;
  } cases[] = {
      {true, true, false, true, true},   {false, true, false, true, false},
      {true, false, false, true, false}, {true, true, true, true, false},
      {true, true, false, false, false},
  };
  // Each case resets the pairing and the attempt, then marks everything pending. Only the first
  // case, where all four conditions hold, keeps the unlock; each of the others fails exactly one
  // condition.
  for (const auto& c : cases) {
    core_.pairing_record.reset();
    if (c.paired) pair();
    core_.attempt.reset();
    if (c.attempt) core_.attempt.emplace();
    core_.available = c.available;
    core_.unlock_request = core_.unlock_wait = core_.extension_armed = true;
    ask(ProxPolicies{c.proximity, false, 60, std::nullopt});
    EXPECT_EQ(core_.unlock_request, c.kept);
    EXPECT_EQ(core_.unlock_wait, c.kept);
    EXPECT_EQ(core_.extension_armed, c.kept);
  }
}

TEST_F(ProxAnswers, VaultStateTellsAFreshLockFromARepeatedOne) {
  attach_ext();
  hold_key(0);
  // ProxVaultState carries unlocked, the full-unlock time and idle; an unlock records the time and
  // drops the held key.
  EXPECT_EQ(written(ask(ProxVaultState{true, 123, false})), "{}");
  EXPECT_FALSE(shared_.vault_locked.load());
  EXPECT_EQ(shared_.full_unlock_at, std::optional<std::int64_t>(123));
  EXPECT_FALSE(shared_.held_key.held.has_value());

  // Locked by the idle timer: reported, and the phone unlock is not re-armed.
  core_.locked_by_away = core_.unlock_request = core_.unlock_wait = true;
  ask(ProxVaultState{false, std::nullopt, true});
  // The locked flag flips, and the earlier full-unlock time stays because none was given.
  EXPECT_TRUE(shared_.vault_locked.load());
  EXPECT_EQ(shared_.full_unlock_at, std::optional<std::int64_t>(123));
  EXPECT_TRUE(core_.reported_locked);
  EXPECT_FALSE(core_.locked_by_away || core_.unlock_request || core_.unlock_wait);
  EXPECT_FALSE(core_.called("rearm_phone_unlock"));

  // Locked again: only the unlock time is recorded.
  core_.reported_locked = false;
  // The vault was already locked, so record_vault_state returns true and vault_state leaves the
  // core alone.
  ask(ProxVaultState{false, -5, false});
  EXPECT_EQ(shared_.full_unlock_at, std::optional<std::int64_t>(-5));
  EXPECT_FALSE(core_.reported_locked);
  EXPECT_FALSE(core_.called("rearm_phone_unlock"));

  // Unlocked, then locked by the user: re-armed.
  ask(ProxVaultState{true, std::nullopt, false});
  ask(ProxVaultState{false, std::nullopt, false});
  // The unlock in between resets the flag, so the next lock is fresh and, since it is not idle,
  // re-arms.
  EXPECT_TRUE(core_.called("rearm_phone_unlock"));
}

TEST_F(ProxAnswers, TakeHandsTheKeyOutOnceWithinThirtySeconds) {
  shared_.session_locked = false;
  const std::string key_text = codec::base64url_encode(
      std::array<std::uint8_t, 32>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                   0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                                   0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF});
  // 32 bytes in base64url without padding give 43 characters.
  ASSERT_EQ(key_text.size(), 43u);
  const ProxTake take{};
  // Worked: a key delivered at 1000 goes out at 1000 and at 30999, but not at 31000, where its age
  // reaches the 30000 ms window. At 4999, before a delivery at 5000, it gives none. INT64_MAX
  // against a delivery at 0 is far past the window, while INT64_MAX - 1 to INT64_MAX is 1 ms and
  // goes out.
  const struct {
    std::int64_t delivered;
    std::int64_t now;
    bool given;
  } cases[] = {
      {1'000, 1'000, true},  {1'000, 30'999, true}, {1'000, 31'000, false},
      {5'000, 4'999, false}, {0, INT64_MAX, false}, {INT64_MAX - 1, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    hold_key(c.delivered);
    const ProxAnswer answer = ask(take, c.now);
    EXPECT_EQ(written(answer),
              c.given ? R"({"secret":")" + key_text + "\"}" : R"({"result":"none"})")
        << c.delivered << " " << c.now;
    // Only a key handed out has something beside it, for a page that locked since it asked.
    EXPECT_EQ(answer.if_locked, c.given ? R"({"result":"none"})" : "")
        << c.delivered << " " << c.now;
    // Every take empties the slot, whether the key went out or not, so a second take answers none.
    EXPECT_FALSE(shared_.held_key.held.has_value());
    EXPECT_EQ(written(ask(take, c.now)), R"({"result":"none"})");
  }

  hold_key(1'000);
  shared_.session_locked = true;
  // A locked session answers none and still clears the held key.
  EXPECT_EQ(written(ask(take, 1'001)), R"({"result":"none"})");
  EXPECT_FALSE(shared_.held_key.held.has_value());
}

TEST_F(ProxAnswers, EventsTakeDrainsOldestFirstAndGivesThePcNameUnchanged) {
  shared_.recent_events = {{"phone_paired", 1'700'000'000'000}, {"pc_locked_phone_away", 5}};
  // pcName is written exactly as given, leading space and tab included, and the events keep the
  // queue's order.
  EXPECT_EQ(written(ask(ProxEventsTake{}, 0, " Desk\t")),
            R"({"events":[{"at":1700000000000,"kind":"phone_paired"},)"
            R"({"at":5,"kind":"pc_locked_phone_away"}],"pcName":" Desk\t"})");
  // The first take drained the queue, so the second finds no events; an empty name is written as
  // an empty string.
  EXPECT_EQ(written(ask(ProxEventsTake{}, 0, "")), R"({"events":[],"pcName":""})");
}

}  // namespace
}  // namespace pelmoran::prox_page

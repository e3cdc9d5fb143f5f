/*
 * Exercises the proximity core's state functions through a test fixture: advertising hints and how
 * often they are sent, how detector actions reach the PC lock, the phone receiver and keep-awake,
 * the vault-unlock freshness limit, the away timeout, baseline taking, status reasons and
 * known-answer hashes. Each test builds a fresh fixture, calls free functions on its state, and
 * asserts on both the state and the calls the fakes recorded. Order matters in several tests:
 * allow() comes before advertising or a subscription, and session events come after keep-awake
 * requests that were recorded while the desktop was locked.
 */
#include "proximity/state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/prox_core_fixture.hpp"
#include "proximity/events.hpp"

namespace pelmoran::proximity {
namespace {

using Core = testing::ProxCore;

// The fixture's defaults: a stored pairing with the phone name "Pixel", a max PDU of 23, Bluetooth
// on, no client session, the default detector config and both unlock paths enabled.
TEST(ProximityState, StartsAsTheStoreAndTheSettingsSay) {
  Core c;
  EXPECT_EQ(c.s.pairing->phone_name, "Pixel");
  EXPECT_EQ(c.s.max_pdu, 23u);
  EXPECT_TRUE(c.s.bluetooth_on);
  EXPECT_TRUE(std::holds_alternative<NoClient>(c.s.session));
  EXPECT_EQ(c.s.detector_config, DetectorConfig{});
  EXPECT_TRUE(c.s.unlock_app && c.s.unlock_extension);
}

TEST(AdvertisingHint, KnownAnswerAndFloorDivision) {
  PairingId id;
  id.fill(0x22);
  // HMAC-SHA256(key 22x16, "hint" || period 1,888,888 big-endian), computed outside the code.
  const auto hint = advertising_hint(id, 1'700'000'000'000);
  EXPECT_EQ(hint, (AdvertisingHint{0x13, 0xab, 0x07, 0xf3, 0xa9, 0xe4, 0x50, 0x59}));
  EXPECT_EQ(hint_value(hint), 0x5950e4a9f307ab13u);
  // Floor division puts -1 ms and -900,000 ms in the same period (-1), while 0 opens period 0;
  // truncating division would merge -1 with 0.
  EXPECT_EQ(advertising_hint(id, -1), advertising_hint(id, -900'000));
  EXPECT_NE(advertising_hint(id, -1), advertising_hint(id, 0));
}

TEST(UpdateAdvertising, TheHintTurnsOverExactlyAtEachPeriodAndIsSentOncePerPeriod) {
  Core c;
  // 1,799,999,999,999 minus its remainder modulo 900,000 is the start of its period, so one less
  // is the last millisecond of the period before it, and the next +1 crosses the boundary.
  c.f.clock->unix = 1'799'999'999'999 - 1'799'999'999'999 % 900'000 - 1;  // just before a period
  c.allow();
  ASSERT_EQ(c.f.ble->starts.size(), 1u);
  // Repeated updates within one period must not restart advertising; only a changed hint is sent
  // again.
  for (int i = 0; i < 3; ++i) update_advertising(c.s);
  EXPECT_EQ(c.f.ble->starts.size(), 1u);
  c.f.clock->unix += 1;
  update_advertising(c.s);
  ASSERT_EQ(c.f.ble->starts.size(), 2u);
  EXPECT_NE(c.f.ble->starts[0], c.f.ble->starts[1]);
  EXPECT_EQ(c.s.advertised_hint, hint_value(c.f.ble->starts[1]));
  // 899,999 ms after the boundary is still inside the same 900,000 ms period, so the hint is
  // unchanged and nothing is sent.
  c.f.clock->unix += 899'999;
  update_advertising(c.s);
  EXPECT_EQ(c.f.ble->starts.size(), 2u);
}

TEST(UpdateAdvertising, ZeroHintWhilePairingAndStopWhenNotAllowed) {
  Core c(/*paired=*/false);
  c.s.pending_pairing = PendingPairing{new_pairing_attempt("PC", codec::Uuid{}, 0, c.random),
                                       std::nullopt, std::nullopt};
  // Unpaired with a pending pairing attempt, advertising starts with a value-initialised hint.
  update_advertising(c.s);
  ASSERT_EQ(c.f.ble->starts.size(), 1u);
  EXPECT_EQ(c.f.ble->starts[0], AdvertisingHint{});
  // Bluetooth off during the pairing: nothing to advertise.
  c.s.bluetooth_on = false;
  update_advertising(c.s);
  EXPECT_EQ(c.f.ble->stops, 1);
  EXPECT_FALSE(c.s.advertising);
  // A second update while already stopped must not call stop again.
  update_advertising(c.s);
  EXPECT_EQ(c.f.ble->stops, 1);
}

TEST(UpdateAdvertising, StoppingTakesAHandshakeBackToIdle) {
  Core c;
  c.allow();
  // Client 5 subscribing starts a handshake; turning proximity off must then stop advertising,
  // return the session to Idle and drop the pending probe, yet current_client stays 5.
  on_client_subscribed(c.s, 5, 100);
  ASSERT_TRUE(is_handshaking(c.s));
  c.s.pending_probe = PendingProbe{};
  c.s.policies->proximity = false;
  update_advertising(c.s);
  EXPECT_EQ(c.f.ble->stops, 1);
  EXPECT_TRUE(std::holds_alternative<Idle>(c.s.session));
  EXPECT_FALSE(c.s.pending_probe);
  EXPECT_EQ(c.s.current_client, 5u);
}

TEST(RunActions, LockWhileTheDesktopSessionIsLockedOrNot) {
  // With the desktop unlocked, a push event is sent and an extension unlock is wanted; with it
  // locked, neither happens. The log entry, the PC lock, the cancelled phone unlock and
  // locked_by_away hold in both runs.
  for (const bool session_locked : {false, true}) {
    SCOPED_TRACE(session_locked);
    Core c;
    c.s.session_locked = session_locked;
    c.s.unlock_wish = UnlockWish{1, true};
    c.s.pending_unlock = PendingUnlock{};
    c.f.receiver->cancelled = false;
    run_actions(
        c.s, {SetKeepAwake{false}, CancelPhoneUnlock{}, LockPc{}, Event{"pc_locked_phone_away"}});
    EXPECT_EQ(c.f.events->pushed.size(), session_locked ? 0u : 1u);
    EXPECT_EQ(c.f.events->logged, std::vector<std::string>{"pc_locked_phone_away"});
    EXPECT_EQ(c.s.extension_unlock_wanted, !session_locked);
    EXPECT_FALSE(c.s.unlock_wish);
    EXPECT_FALSE(c.s.pending_unlock);
    EXPECT_EQ(c.f.pc_lock->locks, 1);
    EXPECT_EQ(c.f.receiver->cancels, 1);
    EXPECT_TRUE(c.s.locked_by_away);
  }
}

TEST(RunActions, CancelMarksTheAwayLockOnlyWithALockAndAVaultStillOpen) {
  struct Case {
    bool with_lock;
    bool already_cancelled;
    bool locked_by_away;
  };
  // locked_by_away is set only when a LockPc follows the cancel and the receiver was not already
  // cancelled; the three cases are lock with an open receiver, lock with it already cancelled, and
  // no lock.
  for (const Case k :
       {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    Core c;
    c.f.receiver->cancelled = k.already_cancelled;
    DetectorActions actions{CancelPhoneUnlock{}};
    if (k.with_lock) actions.push_back(LockPc{});
    run_actions(c.s, actions);
    EXPECT_EQ(c.s.locked_by_away, k.locked_by_away);
  }
}

// The phone may be asked only while the vault's last full unlock is at least 0 and fewer than the
// limit's seconds old, the limit held between 300 s and 30 days; always without either value.
TEST(VaultUnlockRecent, FollowsTheLimitExactly) {
  constexpr std::int64_t kNow = 1'800'000'000;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> full_unlock_at;
    std::optional<std::uint32_t> limit;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, 3600, true},
      {kNow - 100'000'000, std::nullopt, true},  // no limit set: no default either
      {kNow + 60, std::nullopt, true},
      {kNow, 3600, true},
      {kNow - 3599, 3600, true},
      {kNow - 3600, 3600, false},  // the limit itself is too old
      {kNow + 1, 3600, false},     // a full unlock in the future is not fresh
      {kNow - 299, 10, true},      // held at 300 s
      {kNow - 300, 10, false},
      {kNow - 300, 0, false},
      {kNow - 2'591'999, std::numeric_limits<std::uint32_t>::max(), true},  // held at 30 days
      {kNow - 2'592'000, std::numeric_limits<std::uint32_t>::max(), false},
      {kMin, 3600, false},
      {kMax, 3600, false},
  };
  for (const Case& c : cases) {
    // Worked edges: with limit 10 held at 300, an unlock 299 s old passes and one 300 s old fails;
    // with the 32-bit maximum held at 2,592,000 s, 2,591,999 passes. The int64 extremes as unlock
    // times are both rejected.
    EXPECT_EQ(vault_unlock_recent(kNow, c.full_unlock_at, c.limit), c.allowed)
        << c.full_unlock_at.value_or(-1) << " " << c.limit.value_or(0);
  }
}

TEST(RunActions, KeepAwakeWhileTheDesktopSessionIsLockedIsRecordedNotApplied) {
  Core c;
  c.s.session_locked = true;
  run_actions(c.s, {SetKeepAwake{true}});
  // The locked session forces a false keep-awake call; the true request is only recorded, applied
  // at the unlock event, and released again at the next lock while still requested.
  EXPECT_EQ(c.f.keep_awake->calls, std::vector<bool>{false});
  EXPECT_TRUE(c.s.keep_awake_requested);
  EXPECT_FALSE(c.s.keep_awake_applied);
  // The unlock applies the waiting request.
  on_session_event(c.s, shell::SessionEventKind::kUnlock, std::nullopt);
  EXPECT_EQ(c.f.keep_awake->calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(c.s.keep_awake_applied);
  on_session_event(c.s, shell::SessionEventKind::kLock, std::nullopt);
  EXPECT_EQ(c.f.keep_awake->calls.back(), false);
  EXPECT_TRUE(c.s.keep_awake_requested);
}

TEST(RunActions, AnUnlockRequestNeedsAnEstablishedSession) {
  Core c;
  c.allow();
  on_client_subscribed(c.s, 5, 100);
  ASSERT_TRUE(is_handshaking(c.s));
  c.f.ble->take();
  // During a handshake a RequestPhoneUnlock sends no indication and leaves no pending unlock.
  run_actions(c.s, {RequestPhoneUnlock{}});
  EXPECT_TRUE(c.f.ble->indications.empty());
  EXPECT_FALSE(c.s.pending_unlock);
}

TEST(ApplyDetectorConfig, APersonalTimeoutResetsTheDetectorOnlyOnceThePoliciesAreKnown) {
  Core c;
  c.s.personal_timeout_secs = 15;
  apply_detector_config(c.s);
  // Without policies the personal 15 s is ignored: the timeout stays 30,000 ms and the detector
  // stays off.
  EXPECT_EQ(c.s.detector_config.away_timeout_ms, 30'000);
  EXPECT_EQ(c.s.detector.mode(), DetectorMode::kOff);  // no policies: not enabled

  c.allow();
  EXPECT_EQ(c.s.detector_config.away_timeout_ms, 15'000);
  EXPECT_EQ(c.s.detector.mode(), DetectorMode::kArming);
  // Two good readings at -50 dBm take the detector from arming to near, and the near actions apply
  // keep-awake.
  run_actions(c.s, c.s.detector.on_rssi_reading(now_ms(c.s), 0, -50, false, 0));
  run_actions(c.s, c.s.detector.on_rssi_reading(now_ms(c.s), 0, -50, false, 0));
  ASSERT_EQ(c.s.detector.mode(), DetectorMode::kNear);
  ASSERT_TRUE(c.s.keep_awake_applied);

  c.s.personal_timeout_secs = 20;
  apply_detector_config(c.s);
  EXPECT_EQ(c.s.detector.away_timeout_ms(), 20'000);
  // A changed timeout resets the detector to arming with an empty window and releases keep-awake.
  EXPECT_EQ(c.s.detector.mode(), DetectorMode::kArming);  // seen twice again before it is near
  EXPECT_TRUE(c.s.detector.window().empty());
  EXPECT_FALSE(c.s.keep_awake_applied);
  // Nothing changed: nothing is reset.
  run_actions(c.s, c.s.detector.on_rssi_reading(now_ms(c.s), 0, -50, false, 0));
  apply_detector_config(c.s);
  // Reapplying an unchanged config keeps the single reading counted since the reset.
  EXPECT_EQ(c.s.detector.good_readings(), 1);
}

TEST(DetectorAwayTimeout, FromThePoliciesAndTheUsersOwn) {
  struct Case {
    std::optional<std::uint32_t> policy;
    std::optional<std::uint32_t> personal;
    std::int64_t ms;
  };
  // Worked cases: no policy gives 30,000 ms whatever the personal value; a policy of 1 s rises to
  // 10,000 ms and one of 1,000 s falls to 300,000 ms; with a 60 s policy, a personal 20 s shortens
  // the timeout, 90 s cannot lengthen it, and 3 s or 0 s rise to the 10 s floor.
  for (const Case k : {Case{std::nullopt, 5, 30'000}, Case{1, std::nullopt, 10'000},
                       Case{1'000, std::nullopt, 300'000}, Case{60, 20, 20'000},
                       Case{60, 90, 60'000}, Case{60, 3, 10'000}, Case{5, 0, 10'000}}) {
    std::optional<ProxPolicies> policies;
    if (k.policy) policies = ProxPolicies{*k.policy, true, true};
    EXPECT_EQ(detector_away_timeout_ms(policies, k.personal), k.ms)
        << k.policy.value_or(0) << " " << k.personal.value_or(0);
  }
}

TEST(TakeBaseline, FromTheFourthLowestOfTwelveSamples) {
  Core c;
  c.allow();
  for (const std::int8_t v : {-80, -79, -78, -77, -76}) c.s.baseline_samples.push_back(v);
  // Five samples are fewer than needed: no baseline, and nothing is queued to save.
  EXPECT_FALSE(take_baseline(c.s));
  EXPECT_FALSE(c.s.pairing->baseline_dbm);
  EXPECT_FALSE(c.s.deferred_pairing_save);

  // Sorted, the four lowest of these twelve are -80, -79, -78 and -77, so the fourth lowest and
  // the baseline is -77.
  c.s.baseline_samples = {-70, -80, -69, -75, -79, -71, -78, -72, -77, -74, -73, -76};
  const auto settings = take_baseline(c.s);
  ASSERT_TRUE(settings);
  EXPECT_EQ(c.s.pairing->baseline_dbm, -77);
  EXPECT_EQ(c.s.detector.baseline_dbm(), -77);
  // Saved by the caller once the lock is released, under the version the baseline took; a failed
  // save still leaves the baseline in use.
  ASSERT_TRUE(c.s.deferred_pairing_save);
  EXPECT_EQ(c.s.deferred_pairing_save->record.baseline_dbm, -77);
  EXPECT_EQ(c.s.deferred_pairing_save->version, c.s.pairing_version);
  EXPECT_EQ(c.f.store->saves, 0);
  EXPECT_EQ(settings->baseline_dbm, -77);
  EXPECT_EQ(settings->far_margin_db, 25);
  // The settings carry the pairing id in its lowercase hex form.
  EXPECT_EQ(settings->pairing_id, "22222222222222222222222222222222");
  EXPECT_TRUE(settings->unlock_app);

  // Without a pairing, even a full set of samples yields no settings.
  Core unpaired(false);
  unpaired.s.baseline_samples = c.s.baseline_samples;
  EXPECT_FALSE(take_baseline(unpaired.s));
}

// The samples complete at the phone's first near reading after it came back, which is when an away
// lock's arming is about to be used: the new thresholds must not forget it.
TEST(TakeBaseline, AnAwayLocksArmingOutlivesTheNewBaseline) {
  Core c;
  c.allow();
  Detector& d = c.s.detector;
  std::int64_t t = 1'000;
  // read advances the local clock t by the given milliseconds and feeds a -50 dBm reading,
  // discarding the actions.
  const auto read = [&](std::int64_t after) {
    (void)d.on_rssi_reading(t += after, 0, -50, false, 0);
  };
  read(0);
  read(5'000);
  ASSERT_EQ(d.mode(), DetectorMode::kNear);
  (void)d.apply_away_rule(t += d.away_timeout_ms());
  ASSERT_EQ(d.mode(), DetectorMode::kAway);
  ASSERT_TRUE(d.unlock_armed());
  read(1'000);
  read(5'000);
  ASSERT_EQ(d.mode(), DetectorMode::kNear);

  c.s.baseline_samples.assign(kBaselineSamples, -50);
  // The new baseline resets the detector to arming but keeps the unlock armed, so two more
  // readings reach near and take_unlock_action yields exactly one RequestPhoneUnlock.
  ASSERT_TRUE(take_baseline(c.s));
  EXPECT_EQ(d.baseline_dbm(), -50);
  EXPECT_EQ(d.mode(), DetectorMode::kArming);
  EXPECT_TRUE(d.unlock_armed());
  read(5'000);
  read(5'000);
  ASSERT_EQ(d.mode(), DetectorMode::kNear);
  const DetectorActions actions = d.take_unlock_action(t, true, true);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RequestPhoneUnlock>(actions[0]));

  // A detector that is off keeps nothing armed.
  c.s.policies->proximity = false;
  apply_detector_config(c.s);
  d.keep_unlock_armed();
  EXPECT_FALSE(d.unlock_armed());
}

TEST(StatusSnapshot, Reasons) {
  struct Case {
    bool available;
    std::optional<bool> proximity;
    bool bluetooth;
    std::optional<std::string_view> reason;
  };
  // The reasons are checked in order: no peripheral role comes before an off policy, which comes
  // before Bluetooth off; unknown policies give no reason.
  for (const Case k :
       {Case{true, true, true, std::nullopt}, Case{true, std::nullopt, true, std::nullopt},
        Case{false, false, false, "no_peripheral_role"}, Case{true, false, false, "policy_off"},
        Case{true, true, false, "pc_bluetooth_off"}}) {
    Core c(false);
    c.f.ble->available = k.available;
    if (k.proximity) c.s.policies = ProxPolicies{30, *k.proximity, true};
    c.s.bluetooth_on = k.bluetooth;
    const auto st = status_snapshot(c.s);
    EXPECT_EQ(st.reason, k.reason);
    EXPECT_FALSE(st.phone_name);
    EXPECT_FALSE(st.signal);
    EXPECT_FALSE(st.blocked);
  }
}

TEST(DropUnlockIntent, ForgetsEveryReason) {
  Core c;
  c.s.locked_by_away = c.s.locked_by_idle = true;
  c.s.unlock_wish = UnlockWish{};
  c.s.pending_unlock = PendingUnlock{};
  // A single drop clears both lock flags, the wish, the pending unlock and the detector's arming.
  drop_unlock_intent(c.s);
  EXPECT_FALSE(c.s.locked_by_away || c.s.locked_by_idle);
  EXPECT_FALSE(c.s.unlock_wish || c.s.pending_unlock);
  EXPECT_FALSE(c.s.detector.unlock_armed());
}

TEST(PairingIdHex, LowercaseTwoDigitsPerByte) {
  PairingId id{0x00, 0x01, 0xab, 0xff, 0x10};
  // Each byte becomes two lowercase hex digits; the id's remaining value-initialised bytes fill
  // out the 32 digits with zeros.
  EXPECT_EQ(pairing_id_hex(id), "0001abff100000000000000000000000");
}

TEST(VaultKeyCheck, KnownAnswer) {
  // The vault key of the protocol document's known answer; HMAC computed outside the code.
  const auto key =
      codec::hex_decode("2d5b36764496d6f146403f48263cf1fcf03abb51fd563588dfd51e07fadbc70c");
  // The size is checked before a fixed-extent span of 32 is formed over the decoded bytes.
  ASSERT_TRUE(key && key->size() == 32);
  EXPECT_EQ(codec::hex_encode(vault_key_check(std::span<const std::uint8_t, 32>(key->data(), 32))),
            "dc54041b5af5ee93e98639b9cb8ea793c71da842c8ea944319ee87aaabbf1114");
}

}  // namespace
}  // namespace pelmoran::proximity

/*
 * Tests the detector as a plain record. Each test configures one, feeds it readings at chosen
 * times and ages, and compares the returned actions and the state it exposes. near_detector brings
 * a detector to Near, and fill makes the window five equal values so the median is exact. The
 * cases cover derived thresholds and clamping, the window and median, far-spell hysteresis, stale
 * readings, the away timeout and contact rule, one unlock request per lock, arming, enabling,
 * availability and resume.
 */
#include "proximity/detector.hpp"

#include <gtest/gtest.h>

namespace pelmoran::proximity {
namespace {

// The four actions an away lock returns, in this order.
const DetectorActions kAwayActions = {SetKeepAwake{false}, CancelPhoneUnlock{}, LockPc{},
                                      Event{"pc_locked_phone_away"}};

// A detector enabled with keep-awake allowed and brought to Near at time `t`.
Detector near_detector(std::optional<std::int8_t> baseline, std::uint8_t margin, std::int64_t t,
                       std::int8_t rssi = -50) {
  // Two fresh good readings at time t arm the detector. With baseline -60 and margin 20, a reading
  // of -60 passes the arming threshold of -70.
  Detector d;
  d.configure(30'000, margin, baseline);
  d.set_detector_enabled(true, true);
  d.on_rssi_reading(t, 0, rssi, false, 0);
  const auto actions = d.on_rssi_reading(t, 0, rssi, false, 0);
  EXPECT_EQ(d.mode(), DetectorMode::kNear);
  EXPECT_EQ(actions, DetectorActions{SetKeepAwake{true}});
  return d;
}

// Five equal readings, so that the window's median is `rssi`.
DetectorActions fill(Detector& d, std::int64_t now, std::int8_t rssi, bool contact = false,
                     std::uint8_t level = 0) {
  // Five readings replace the whole window.
  DetectorActions all;
  for (int i = 0; i < 5; ++i) {
    auto a = d.on_rssi_reading(now, 0, rssi, contact, level);
    all.insert(all.end(), a.begin(), a.end());
  }
  return all;
}

TEST(Detector, ThresholdsFromBaselineAndMargin) {
  struct Case {
    std::optional<std::int8_t> baseline;
    std::uint8_t margin;
    int reference, far, clear, arming;
  };
  // Baseline -40 is capped at -55, giving far -80. Baseline -120 with margin 25 floors far and
  // arming at -128, with clear at -125. Margins 10 and 40 clamp to 15 and 25, giving -75 and -85.
  for (const Case c :
       {Case{-60, 20, -60, -80, -77, -70}, Case{-40, 25, -55, -80, -77, -65},
        Case{-120, 25, -120, -128, -125, -128}, Case{std::nullopt, 25, -55, -80, -77, -65},
        Case{-55, 15, -55, -70, -67, -65}, Case{-128, 15, -128, -128, -125, -128},
        Case{-60, 10, -60, -75, -72, -70}, Case{-60, 40, -60, -85, -82, -70}}) {
    SCOPED_TRACE(::testing::Message() << int(c.baseline.value_or(0)) << "/" << int(c.margin));
    Detector d;
    d.configure(30'000, c.margin, c.baseline);
    EXPECT_EQ(d.reference_level(), c.reference);
    EXPECT_EQ(d.far_threshold(), c.far);
    EXPECT_EQ(d.clear_level(), c.clear);
    EXPECT_EQ(d.arming_threshold(), c.arming);
  }
}

TEST(Detector, ConfigureClampsAndResets) {
  struct Case {
    std::int64_t timeout;
    std::uint8_t margin;
    std::int64_t want_timeout;
    std::uint8_t want_margin;
  };
  for (const Case c :
       {Case{9'999, 14, 10'000, 15}, Case{10'000, 15, 10'000, 15}, Case{300'000, 25, 300'000, 25},
        Case{300'001, 26, 300'000, 25}, Case{-1, 0, 10'000, 15}}) {
    // Starting from Near shows that configure resets the mode, enabled flag, keep-awake, window
    // and last reading, not only the settings. Timeout -1 and margin 0 clamp up to 10,000 and 15.
    Detector d = near_detector(-60, 20, 0);
    d.configure(c.timeout, c.margin, std::nullopt);
    EXPECT_EQ(d.away_timeout_ms(), c.want_timeout);
    EXPECT_EQ(d.margin_db(), c.want_margin);
    EXPECT_EQ(d.mode(), DetectorMode::kOff);
    EXPECT_FALSE(d.enabled());
    EXPECT_FALSE(d.keep_awake_on());
    EXPECT_TRUE(d.available());
    EXPECT_TRUE(d.window().empty());
    EXPECT_FALSE(d.last_reading_ms().has_value());
  }
  Detector fresh;
  EXPECT_EQ(fresh.away_timeout_ms(), 30'000);
  EXPECT_EQ(fresh.margin_db(), 25);
  EXPECT_EQ(fresh.mode(), DetectorMode::kOff);
}

TEST(Detector, MedianUsesUpperMiddleAndWindowKeepsFive) {
  Detector d;
  d.configure(30'000, 25, std::nullopt);
  d.set_detector_enabled(true, false);
  EXPECT_FALSE(d.median_rssi().has_value());
  d.on_rssi_reading(0, 0, -70, false, 0);
  d.on_rssi_reading(0, 0, -60, false, 0);
  // With two values the upper middle is taken.
  EXPECT_EQ(d.median_rssi(), std::optional<std::int8_t>(-60));
  for (std::int8_t v : {-90, -80, -50, -40}) d.on_rssi_reading(0, 0, v, false, 0);
  // The sixth reading pushes -70 out. Sorted, the window is -90, -80, -60, -50, -40, with median
  // -60.
  EXPECT_EQ(d.window(), (std::vector<std::int8_t>{-60, -90, -80, -50, -40}));
  EXPECT_EQ(d.median_rssi(), std::optional<std::int8_t>(-60));
  d.on_rssi_reading(0, 0, std::nullopt, false, 0);  // no value: the window stays
  EXPECT_EQ(d.window().size(), 5u);
}

TEST(Detector, FarSpellStartsBelowFarThresholdAndEndsAtClearLevel) {
  // Baseline -60, margin 20: F = -80, clear level -77.
  Detector d = near_detector(-60, 20, 0, -60);
  struct Step {
    std::int8_t median;
    bool far;
  };
  std::int64_t now = 0;
  // F is -80 and the clear level -77. -80 is not below F; -81 starts a spell; -80 and -78 lie
  // between and keep it; -77 ends it; -90 at time 600 starts a new one.
  for (const Step s : {Step{-80, false}, Step{-81, true}, Step{-80, true}, Step{-78, true},
                       Step{-77, false}, Step{-90, true}}) {
    SCOPED_TRACE(int(s.median));
    now += 100;
    fill(d, now, s.median);
    EXPECT_EQ(d.far_since_ms().has_value(), s.far);
  }
  // The spell keeps the time it started.
  EXPECT_EQ(d.far_since_ms(), std::optional<std::int64_t>(now));
  fill(d, now + 100, -85);
  EXPECT_EQ(d.far_since_ms(), std::optional<std::int64_t>(now));
}

TEST(Detector, StaleReadings) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t age;
    bool fresh;
  };
  for (const Case c :
       {Case{"age 2,000", 5'000, 2'000, true}, Case{"age 2,001", 5'000, 2'001, false},
        Case{"age 0", 5'000, 0, true}, Case{"age -1", 5'000, -1, false},
        Case{"before last reading", 999, 0, false}, Case{"at last reading", 1'000, 0, true}}) {
    SCOPED_TRACE(c.name);
    Detector d;
    d.configure(30'000, 25, std::nullopt);
    d.set_detector_enabled(true, false);
    // One good reading at 1,000, so a fresh second reading arms and a stale one resets the count.
    d.on_rssi_reading(1'000, 0, -50, false, 0);
    ASSERT_EQ(d.good_readings(), 1);
    // The contact flag and level 15 show that a stale reading stores nothing.
    d.on_rssi_reading(c.now, c.age, -40, true, 15);
    EXPECT_EQ(d.mode(), c.fresh ? DetectorMode::kNear : DetectorMode::kArming);
    EXPECT_EQ(d.last_reading_ms(), std::optional<std::int64_t>(c.fresh ? c.now : 1'000));
    EXPECT_EQ(d.window().size(), c.fresh ? 2u : 1u);
    EXPECT_EQ(d.contact_flag(), c.fresh);
    if (!c.fresh) {
      EXPECT_EQ(d.good_readings(), 0);
    }
  }
  // A stale reading in Near runs the away rule and nothing else.
  Detector d = near_detector(std::nullopt, 25, 0);
  // The last reading was at 0 with no baseline. Stale readings count as silence, so the lock comes
  // exactly at the 30,000 ms timeout.
  EXPECT_TRUE(d.on_rssi_reading(29'999, 2'001, -50, false, 0).empty());
  EXPECT_EQ(d.on_rssi_reading(30'000, 2'001, -50, false, 0), kAwayActions);
}

TEST(Detector, AwayTimeoutEdge) {
  Detector d = near_detector(std::nullopt, 25, 1'000);
  // The last reading was at 1,000. 29,999 ms of silence is not enough; 30,000 is.
  EXPECT_TRUE(d.apply_away_rule(1'000 + 29'999).empty());
  EXPECT_EQ(d.mode(), DetectorMode::kNear);
  EXPECT_EQ(d.apply_away_rule(1'000 + 30'000), kAwayActions);
  EXPECT_EQ(d.mode(), DetectorMode::kAway);
  EXPECT_TRUE(d.unlock_armed());
  EXPECT_FALSE(d.keep_awake_on());
  EXPECT_TRUE(d.apply_away_rule(1'000 + 90'000).empty());  // away once per lock
}

TEST(Detector, FarSpellLocksDespiteFreshReadingsUnlessContactWithoutStrongContact) {
  struct Case {
    const char* name;
    bool contact;
    std::uint8_t level;
    std::optional<std::int64_t> strong_at;  // a strong contact reading before the spell
    bool locks_at_timeout;
  };
  // The spell starts at t = 100,000, so strong contact counts from 40,000: 40,000 counts and
  // 39,999 does not. Contact without a strong level in that lookback keeps the far spell from
  // locking. Level 3 is under the strong level 4. A strong reading at the spell's start also
  // counts.
  for (const Case c : {Case{"no contact", false, 0, std::nullopt, true},
                       Case{"contact, never strong", true, 0, std::nullopt, false},
                       Case{"contact, weak level 3", true, 3, std::nullopt, false},
                       Case{"contact, strong 60 s before", true, 0, 40'000, true},
                       Case{"contact, strong 60.001 s before", true, 0, 39'999, false},
                       Case{"contact, strong during spell", true, 4, std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    Detector d = near_detector(-60, 20, 0, -60);
    // Contact at level 4 records a strong contact at strong_at.
    if (c.strong_at) fill(d, *c.strong_at, -60, true, 4);
    const std::int64_t t = 100'000;
    fill(d, t - 1'000, -60);
    fill(d, t, -90, c.contact, c.level);
    ASSERT_EQ(d.far_since_ms(), std::optional<std::int64_t>(t));
    // The readings are fresh, so silence cannot lock here. Only the far rule can, once the spell
    // reaches 30,000 ms.
    EXPECT_TRUE(d.on_rssi_reading(t + 29'999, 0, -90, c.contact, c.level).empty());
    const auto at_timeout = d.on_rssi_reading(t + 30'000, 0, -90, c.contact, c.level);
    EXPECT_EQ(at_timeout, c.locks_at_timeout ? kAwayActions : DetectorActions{});
    if (!c.locks_at_timeout) {
      // Silence still locks.
      EXPECT_TRUE(d.apply_away_rule(t + 30'000 + 29'999).empty());
      EXPECT_EQ(d.apply_away_rule(t + 30'000 + 30'000), kAwayActions);
    }
  }
}

TEST(Detector, OneUnlockRequestPerLock) {
  Detector d = near_detector(std::nullopt, 25, 0);
  EXPECT_TRUE(d.take_unlock_action(1'000, true, true).empty());  // not armed: no lock yet
  ASSERT_EQ(d.apply_away_rule(30'000), kAwayActions);
  EXPECT_TRUE(d.take_unlock_action(30'001, true, true).empty());  // Away
  // No baseline, so two fresh readings return to Near. The earlier call already left an unlock
  // sought.
  d.on_rssi_reading(40'000, 0, -50, false, 0);
  d.on_rssi_reading(40'000, 0, -50, false, 0);
  ASSERT_EQ(d.mode(), DetectorMode::kNear);

  struct Case {
    const char* name;
    std::int64_t now;
    bool wanted, allowed;
  };
  // 10,000 ms exceeds the 9,999 ms limit, and 39,999 is before the reading at 40,000. Refused
  // calls keep the unlock armed but still mark it sought.
  for (const Case c :
       {Case{"not wanted", 40'100, false, true}, Case{"not allowed", 40'100, true, false},
        Case{"reading 10,000 ms old", 50'000, true, true},
        Case{"before the reading", 39'999, true, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(d.take_unlock_action(c.now, c.wanted, c.allowed).empty());
    EXPECT_TRUE(d.unlock_sought());
    EXPECT_TRUE(d.unlock_armed());
  }
  // 9,999 ms after the reading at 40,000 is the oldest reading allowed.
  EXPECT_EQ(d.take_unlock_action(40'000 + 9'999, true, true),
            DetectorActions{RequestPhoneUnlock{}});
  EXPECT_FALSE(d.unlock_armed());
  // The unlock is now disarmed, so a second request in the same lock gets nothing.
  EXPECT_TRUE(d.take_unlock_action(40'001, true, true).empty());
  // The next lock arms it again.
  ASSERT_EQ(d.apply_away_rule(70'000), kAwayActions);
  // The lock also clears the sought flag.
  EXPECT_FALSE(d.unlock_sought());
  d.on_rssi_reading(71'000, 0, -50, false, 0);
  d.on_rssi_reading(71'000, 0, -50, false, 0);
  EXPECT_EQ(d.take_unlock_action(71'000, true, true), DetectorActions{RequestPhoneUnlock{}});
}

TEST(Detector, ArmingNeedsTwoGoodReadingsAndSoughtUnlockRelaxesIt) {
  // Baseline -60, margin 20: A = -70, clear level -77.
  Detector d;
  // The arming threshold is -70, so -75 misses it.
  d.configure(30'000, 20, -60);
  d.set_detector_enabled(true, false);
  ASSERT_EQ(d.mode(), DetectorMode::kArming);
  d.on_rssi_reading(0, 0, -75, false, 0);
  d.on_rssi_reading(0, 0, -75, false, 0);
  EXPECT_EQ(d.mode(), DetectorMode::kArming);
  EXPECT_EQ(d.good_readings(), 0);

  d.take_unlock_action(0, false, false);  // seeks an unlock: near enough now counts
  d.on_rssi_reading(0, 0, -75, false, 0);
  EXPECT_EQ(d.good_readings(), 1);
  d.note_session_locked();  // a session lock withdraws that
  d.on_rssi_reading(0, 0, -75, false, 0);
  EXPECT_EQ(d.good_readings(), 0);

  // While an unlock is sought the clear level (-77) is the bar, not A.
  Detector e;
  e.configure(30'000, 20, -60);
  e.set_detector_enabled(true, false);
  e.take_unlock_action(0, false, false);
  // -78 is under the clear level of -77.
  e.on_rssi_reading(0, 0, -78, false, 0);
  EXPECT_EQ(e.good_readings(), 0);
  e.on_rssi_reading(0, 0, -77, false, 0);  // window -78, -77: median -77
  EXPECT_EQ(e.good_readings(), 1);
  e.on_rssi_reading(0, 0, -77, false, 0);
  EXPECT_EQ(e.mode(), DetectorMode::kNear);

  // Without a baseline any two fresh readings arm, even ones without an RSSI.
  Detector plain;
  plain.configure(30'000, 25, std::nullopt);
  plain.set_detector_enabled(true, false);
  plain.on_rssi_reading(0, 0, std::nullopt, false, 0);
  plain.on_rssi_reading(0, 0, -127, false, 0);
  EXPECT_EQ(plain.mode(), DetectorMode::kNear);
}

TEST(Detector, EnablingDisablingAndKeepAwake) {
  Detector d;
  d.configure(30'000, 25, std::nullopt);
  // Disabling an Off detector still sends keep-awake off.
  EXPECT_EQ(d.set_detector_enabled(false, false), DetectorActions{SetKeepAwake{false}});
  // Arming does not want keep-awake, so nothing changes.
  EXPECT_TRUE(d.set_detector_enabled(true, true).empty());
  EXPECT_EQ(d.mode(), DetectorMode::kArming);
  d.on_rssi_reading(0, 0, -50, false, 0);
  EXPECT_EQ(d.on_rssi_reading(0, 0, -50, false, 0), DetectorActions{SetKeepAwake{true}});
  EXPECT_EQ(d.update_idle(3'599'999), DetectorActions{});
  EXPECT_EQ(d.update_idle(3'600'000), DetectorActions{SetKeepAwake{false}});
  EXPECT_EQ(d.update_idle(0), DetectorActions{SetKeepAwake{true}});
  // Keep-awake is no longer allowed, so it turns off while the detector stays Near.
  EXPECT_EQ(d.set_detector_enabled(true, false), DetectorActions{SetKeepAwake{false}});
  EXPECT_EQ(d.mode(), DetectorMode::kNear);  // enabling again leaves the mode
  EXPECT_EQ(d.set_detector_enabled(false, true), DetectorActions{SetKeepAwake{false}});
  EXPECT_EQ(d.mode(), DetectorMode::kOff);
  EXPECT_TRUE(d.window().empty());
  EXPECT_TRUE(d.on_rssi_reading(0, 0, -50, false, 0).empty());
  EXPECT_FALSE(d.last_reading_ms().has_value());
}

TEST(Detector, BluetoothAvailability) {
  Detector d;
  d.configure(30'000, 25, std::nullopt);
  EXPECT_TRUE(d.set_available(false).empty());  // Off stays Off
  EXPECT_TRUE(d.set_detector_enabled(true, true).empty());
  // Enabled while unavailable, the detector starts Paused.
  EXPECT_EQ(d.mode(), DetectorMode::kPaused);
  // Paused ignores readings and the away rule.
  EXPECT_TRUE(d.on_rssi_reading(0, 0, -50, false, 0).empty());
  EXPECT_TRUE(d.apply_away_rule(100'000).empty());
  EXPECT_TRUE(d.set_available(true).empty());
  EXPECT_EQ(d.mode(), DetectorMode::kArming);
  d.on_rssi_reading(0, 0, -50, false, 0);
  d.on_rssi_reading(0, 0, -50, false, 0);
  ASSERT_TRUE(d.keep_awake_on());
  EXPECT_EQ(d.set_available(false), DetectorActions{SetKeepAwake{false}});
  EXPECT_EQ(d.mode(), DetectorMode::kPaused);
  EXPECT_TRUE(d.window().empty());
  // Told again while already paused: the "stop keeping awake" goes out all the same.
  EXPECT_EQ(d.set_available(false), DetectorActions{SetKeepAwake{false}});
  EXPECT_EQ(d.mode(), DetectorMode::kPaused);
}

TEST(Detector, ResumeFromNearGoesAwayWithoutLocking) {
  Detector d = near_detector(std::nullopt, 25, 0);
  // Keep-awake goes off and the phone unlock is cancelled, but there is no LockPc and no event.
  EXPECT_EQ(d.on_resume(), (DetectorActions{SetKeepAwake{false}, CancelPhoneUnlock{}}));
  EXPECT_EQ(d.mode(), DetectorMode::kAway);
  // on_resume leaves the unlock flag alone, and no lock has armed it here.
  EXPECT_FALSE(d.unlock_armed());
  EXPECT_FALSE(d.last_reading_ms().has_value());
  // In Away the readings are cleared again, but no actions follow.
  EXPECT_TRUE(d.on_resume().empty());
  EXPECT_EQ(d.mode(), DetectorMode::kAway);

  Detector off;
  EXPECT_TRUE(off.on_resume().empty());
  EXPECT_EQ(off.mode(), DetectorMode::kOff);

  // Arming keeps its mode but starts counting good readings again.
  Detector arming;
  arming.configure(30'000, 25, std::nullopt);
  arming.set_detector_enabled(true, true);
  // This good reading is lost at resume, so the next reading starts a new run and does not arm.
  arming.on_rssi_reading(0, 0, -50, true, 5);
  ASSERT_EQ(arming.good_readings(), 1);
  EXPECT_TRUE(arming.on_resume().empty());
  EXPECT_EQ(arming.mode(), DetectorMode::kArming);
  EXPECT_EQ(arming.good_readings(), 0);
  EXPECT_TRUE(arming.window().empty());
  EXPECT_FALSE(arming.last_reading_ms().has_value());
  EXPECT_FALSE(arming.contact_flag());
  EXPECT_FALSE(arming.strong_contact_ms().has_value());
  arming.on_rssi_reading(1, 0, -50, false, 0);
  EXPECT_EQ(arming.mode(), DetectorMode::kArming);
}

TEST(Detector, CheckAwayClearsGoodReadings) {
  Detector d;
  d.configure(30'000, 25, std::nullopt);
  d.set_detector_enabled(true, false);
  d.on_rssi_reading(0, 0, -50, false, 0);
  // check_away resets the count, so the next reading is only the first of a new run.
  EXPECT_TRUE(d.check_away(0).empty());
  d.on_rssi_reading(0, 0, -50, false, 0);
  EXPECT_EQ(d.mode(), DetectorMode::kArming);
}

}  // namespace
}  // namespace pelmoran::proximity

/*
 * Runs the proximity detector's state machine. Readings enter through on_rssi_reading, which keeps
 * a five-value RSSI window and tracks a far spell against levels derived from the baseline and
 * margin. While Arming it counts good readings; in Near it hands over to apply_away_rule, which
 * check_away also reaches from the PC's timers. Each entry point returns the actions the PC must
 * take. Keep-awake changes go through recompute_keep_awake, which adds an action only when the
 * wanted state flips.
 */
#include "proximity/detector.hpp"

#include <algorithm>

#include "proximity/saturating.hpp"

namespace pelmoran::proximity {

void Detector::configure(std::int64_t away_timeout_ms, std::uint8_t margin_db,
                         std::optional<std::int8_t> baseline_dbm) {
  *this = Detector{};
  window_.reserve(kWindowCapacity);
  away_timeout_ms_ = std::clamp(away_timeout_ms, kAwayTimeoutMinMs, kAwayTimeoutMaxMs);
  margin_db_ = std::clamp(margin_db, kMarginMinDb, kMarginMaxDb);
  baseline_dbm_ = baseline_dbm;
}

void Detector::clear_readings() {
  last_reading_ms_.reset();
  far_since_ms_.reset();
  strong_contact_ms_.reset();
  window_.clear();
  contact_flag_ = false;
  good_readings_ = 0;
}

void Detector::recompute_keep_awake(DetectorActions& actions) {
  const bool wanted =
      enabled_ && keep_awake_allowed_ && !user_idle_ && mode_ == DetectorMode::kNear;
  // Only a change is reported, so repeated calls add nothing while the wanted state holds.
  if (wanted != keep_awake_on_) {
    keep_awake_on_ = wanted;
    actions.push_back(SetKeepAwake{wanted});
  }
}

int Detector::reference_level() const {
  // The baseline is capped at -55 dBm, and without a baseline -55 itself is used. For example,
  // baseline -40 gives -55 and baseline -60 gives -60.
  return baseline_dbm_ ? std::min<int>(*baseline_dbm_, kReferenceCeilingDbm) : kReferenceCeilingDbm;
}

// Baseline -60 with margin 20 gives -80. The floor keeps the result at -128 or above.
int Detector::far_threshold() const { return std::max(reference_level() - margin_db_, -128); }

// Medians between the far threshold and this level, 3 dB above it, leave a far spell as it is.
int Detector::clear_level() const { return far_threshold() + 3; }

// Ten dB under the reference: baseline -60 gives -70, floored at -128.
int Detector::arming_threshold() const {
  return std::max(reference_level() - kArmingBelowReferenceDb, -128);
}

std::optional<std::int8_t> Detector::median_rssi() const {
  if (window_.empty()) return std::nullopt;
  std::vector<std::int8_t> sorted = window_;
  std::sort(sorted.begin(), sorted.end());
  // Index size / 2 takes the upper middle for even sizes: a window of -70 and -60 gives -60.
  return sorted[sorted.size() / 2];
}

bool Detector::signal_is_near() const {
  const auto median = median_rssi();
  // With no baseline, or no reading yet, the signal counts as near.
  return !baseline_dbm_ || !median || *median >= clear_level();
}

DetectorActions Detector::set_detector_enabled(bool enable, bool keep_awake_allowed) {
  DetectorActions actions;
  keep_awake_allowed_ = keep_awake_allowed;
  if (enable) {
    enabled_ = true;
    // Enabling an enabled detector keeps its mode. Only Off restarts, into Arming, or into Paused
    // when Bluetooth is unavailable.
    if (mode_ == DetectorMode::kOff) {
      clear_readings();
      mode_ = available_ ? DetectorMode::kArming : DetectorMode::kPaused;
    }
    recompute_keep_awake(actions);
    return actions;
  }
  enabled_ = false;
  mode_ = DetectorMode::kOff;
  clear_readings();
  keep_awake_on_ = false;
  unlock_armed_ = false;
  // Always said, so that a keep-awake request made elsewhere cannot outlive the detector.
  actions.push_back(SetKeepAwake{false});
  return actions;
}

DetectorActions Detector::on_rssi_reading(std::int64_t now, std::int64_t age_ms,
                                          std::optional<std::int8_t> rssi, bool contact_flag,
                                          std::uint8_t contact_level) {
  // Off and Paused ignore readings entirely, including the away rule.
  if (mode_ == DetectorMode::kOff || mode_ == DetectorMode::kPaused) return {};
  // A reading is stale if it is older than 2,000 ms, has a negative age, or is stamped before the
  // last accepted reading. A stale reading breaks the run of good readings and lets only the away
  // rule act.
  const bool stale =
      age_ms > kFreshReadingMaxAgeMs || age_ms < 0 || (last_reading_ms_ && now < *last_reading_ms_);
  if (stale) {
    good_readings_ = 0;
    return apply_away_rule(now);
  }

  last_reading_ms_ = now;
  contact_flag_ = contact_flag;
  if (contact_flag && contact_level >= kStrongContactLevel) strong_contact_ms_ = now;
  if (rssi) {
    // The oldest value is dropped first, so the window keeps the last five. A reading without an
    // RSSI leaves the window alone but still counts as fresh.
    if (window_.size() == kWindowCapacity) window_.erase(window_.begin());
    window_.push_back(*rssi);
  }

  const auto median = median_rssi();
  if (!baseline_dbm_ || !median) {
    far_since_ms_.reset();
  } else if (*median < far_threshold()) {
    if (!far_since_ms_) far_since_ms_ = now;
  } else if (*median >= clear_level()) {
    far_since_ms_.reset();
  }

  if (mode_ == DetectorMode::kNear) return apply_away_rule(now);

  DetectorActions actions;
  // A reading is good when there is no baseline or window, when the median reaches the arming
  // threshold, or when an unlock is sought and the median reaches the clear level.
  const bool good = !baseline_dbm_ || !median || *median >= arming_threshold() ||
                    (unlock_sought_ && signal_is_near());
  if (!good) {
    good_readings_ = 0;
    return actions;
  }
  if (good_readings_ < 255) ++good_readings_;
  // Two consecutive good readings arm. The far spell is reset so Near starts without an old spell.
  if (good_readings_ >= kGoodReadingsToArm) {
    mode_ = DetectorMode::kNear;
    good_readings_ = 0;
    far_since_ms_.reset();
    recompute_keep_awake(actions);
  }
  return actions;
}

DetectorActions Detector::check_away(std::int64_t now) {
  good_readings_ = 0;
  return apply_away_rule(now);
}

DetectorActions Detector::apply_away_rule(std::int64_t now) {
  if (mode_ != DetectorMode::kNear) return {};
  // Silent means no reading at all, or none for the whole away timeout.
  const bool silent =
      !last_reading_ms_ || saturating_sub(now, *last_reading_ms_) >= away_timeout_ms_;
  bool away = silent;
  if (far_since_ms_) {
    const std::int64_t t = *far_since_ms_;
    const bool far_long_enough = saturating_sub(now, t) >= away_timeout_ms_;
    // Contact with the phone (in a hand or a pocket) lets only a recent strong contact confirm
    // the far spell; otherwise silence alone locks.
    const bool far_counts =
        !contact_flag_ ||
        (strong_contact_ms_ && *strong_contact_ms_ >= saturating_sub(t, kStrongContactLookbackMs));
    away = silent || (far_counts && far_long_enough);
  }
  if (!away) return {};

  keep_awake_on_ = false;
  // Arms one phone unlock request for after this lock, and clears the sought flag so the arming
  // threshold applies again.
  unlock_armed_ = true;
  unlock_sought_ = false;
  mode_ = DetectorMode::kAway;
  good_readings_ = 0;
  far_since_ms_.reset();
  return {SetKeepAwake{false}, CancelPhoneUnlock{}, LockPc{}, Event{kPcLockedPhoneAway}};
}

DetectorActions Detector::take_unlock_action(std::int64_t now, bool wanted, bool allowed) {
  // The unlock is marked sought even when the request is refused, which relaxes arming to the
  // clear level.
  unlock_sought_ = true;
  // A request goes out only in Near with the unlock armed, both flags set, and a reading between 0
  // and 9,999 ms old.
  if (last_reading_ms_ && wanted && allowed && mode_ == DetectorMode::kNear &&
      now >= *last_reading_ms_ &&
      saturating_sub(now, *last_reading_ms_) <= kUnlockReadingMaxAgeMs && unlock_armed_) {
    unlock_armed_ = false;
    return {RequestPhoneUnlock{}};
  }
  return {};
}

DetectorActions Detector::set_available(bool available) {
  if (available) {
    available_ = true;
    if (mode_ == DetectorMode::kPaused) {
      mode_ = DetectorMode::kArming;
      clear_readings();
    }
    return {};
  }
  available_ = false;
  if (mode_ == DetectorMode::kOff) return {};
  // Any mode but Off pauses, and keep-awake off is sent even when it is already off.
  mode_ = DetectorMode::kPaused;
  clear_readings();
  keep_awake_on_ = false;
  return {SetKeepAwake{false}};
}

DetectorActions Detector::update_idle(std::int64_t idle_ms) {
  // One hour, 3,600,000 ms, of idle time turns keep-awake off.
  user_idle_ = idle_ms >= kUserIdleMs;
  DetectorActions actions;
  recompute_keep_awake(actions);
  return actions;
}

DetectorActions Detector::on_resume() {
  if (mode_ != DetectorMode::kArming && mode_ != DetectorMode::kNear &&
      mode_ != DetectorMode::kAway) {
    return {};
  }
  // Arming, Near and Away lose their readings. Near becomes Away without a LockPc and leaves
  // unlock_armed_ as it is.
  clear_readings();
  if (mode_ != DetectorMode::kNear) return {};
  mode_ = DetectorMode::kAway;
  keep_awake_on_ = false;
  return {SetKeepAwake{false}, CancelPhoneUnlock{}};
}

void Detector::note_session_locked() { unlock_sought_ = false; }

}  // namespace pelmoran::proximity

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

// Decides from the phone's reported signal whether it is near the PC or has gone away. A plain
// record with pure operations: each one changes the record and says what the PC should do.
namespace pelmoran::proximity {

enum class DetectorMode : std::uint8_t {
  kOff = 0,
  kArming = 1,
  kNear = 2,
  kAway = 3,
  kPaused = 4,
};

struct SetKeepAwake {
  bool on = false;
  friend bool operator==(const SetKeepAwake&, const SetKeepAwake&) = default;
};
struct LockPc {
  friend bool operator==(const LockPc&, const LockPc&) = default;
};
struct CancelPhoneUnlock {
  friend bool operator==(const CancelPhoneUnlock&, const CancelPhoneUnlock&) = default;
};
struct RequestPhoneUnlock {
  friend bool operator==(const RequestPhoneUnlock&, const RequestPhoneUnlock&) = default;
};
// Event names are the fixed texts of the event log; a view keeps the action list free of
// allocations.
struct Event {
  std::string_view name;
  friend bool operator==(const Event&, const Event&) = default;
};

using DetectorAction =
    std::variant<SetKeepAwake, LockPc, CancelPhoneUnlock, RequestPhoneUnlock, Event>;
using DetectorActions = std::vector<DetectorAction>;

inline constexpr std::int64_t kAwayTimeoutDefaultMs = 30'000;
inline constexpr std::int64_t kAwayTimeoutMinMs = 10'000;
inline constexpr std::int64_t kAwayTimeoutMaxMs = 300'000;
inline constexpr std::uint8_t kMarginDefaultDb = 25;
inline constexpr std::uint8_t kMarginMinDb = 15;
inline constexpr std::uint8_t kMarginMaxDb = 25;
inline constexpr std::size_t kWindowCapacity = 5;
inline constexpr std::int64_t kFreshReadingMaxAgeMs = 2'000;
inline constexpr std::int64_t kUserIdleMs = 3'600'000;
inline constexpr std::int64_t kStrongContactLookbackMs = 60'000;
inline constexpr std::int64_t kUnlockReadingMaxAgeMs = 9'999;
inline constexpr std::int8_t kReferenceCeilingDbm = -55;
inline constexpr std::int8_t kArmingBelowReferenceDb = 10;
inline constexpr std::uint8_t kStrongContactLevel = 4;
inline constexpr std::uint8_t kGoodReadingsToArm = 2;
inline constexpr std::string_view kPcLockedPhoneAway = "pc_locked_phone_away";

class Detector {
 public:
  // Fresh state with the timeout clamped to 10,000..300,000 ms and the margin to 15..25 dB.
  void configure(std::int64_t away_timeout_ms, std::uint8_t margin_db,
                 std::optional<std::int8_t> baseline_dbm);
  DetectorActions set_detector_enabled(bool enable, bool keep_awake_allowed);
  // `age_ms` is the time since the probe was sent; the contact level is 0 to 15.
  DetectorActions on_rssi_reading(std::int64_t now, std::int64_t age_ms,
                                  std::optional<std::int8_t> rssi, bool contact_flag,
                                  std::uint8_t contact_level);
  DetectorActions check_away(std::int64_t now);
  DetectorActions apply_away_rule(std::int64_t now);
  DetectorActions take_unlock_action(std::int64_t now, bool wanted, bool allowed);
  DetectorActions set_available(bool available);
  DetectorActions update_idle(std::int64_t idle_ms);
  DetectorActions on_resume();
  void note_session_locked();

  std::optional<std::int8_t> median_rssi() const;
  bool signal_is_near() const;

  // Derived levels, in dBm.
  int reference_level() const;
  int far_threshold() const;
  int clear_level() const;
  int arming_threshold() const;

  DetectorMode mode() const { return mode_; }
  std::int64_t away_timeout_ms() const { return away_timeout_ms_; }
  std::uint8_t margin_db() const { return margin_db_; }
  std::optional<std::int8_t> baseline_dbm() const { return baseline_dbm_; }
  std::optional<std::int64_t> last_reading_ms() const { return last_reading_ms_; }
  std::optional<std::int64_t> far_since_ms() const { return far_since_ms_; }
  std::optional<std::int64_t> strong_contact_ms() const { return strong_contact_ms_; }
  const std::vector<std::int8_t>& window() const { return window_; }
  bool contact_flag() const { return contact_flag_; }
  bool enabled() const { return enabled_; }
  bool available() const { return available_; }
  bool user_idle() const { return user_idle_; }
  bool keep_awake_on() const { return keep_awake_on_; }
  bool unlock_armed() const { return unlock_armed_; }
  bool unlock_sought() const { return unlock_sought_; }
  std::uint8_t good_readings() const { return good_readings_; }
  // The proximity core clears this when the user cancels a phone unlock or locks another way.
  void clear_unlock_armed() { unlock_armed_ = false; }
  // A new baseline changes the thresholds, not what happened: an away lock that armed the phone's
  // unlock still lets the phone unlock, once the detector reads it near again.
  void keep_unlock_armed() { unlock_armed_ = enabled_; }

 private:
  void clear_readings();
  void recompute_keep_awake(DetectorActions& actions);

  std::optional<std::int64_t> last_reading_ms_;
  std::optional<std::int64_t> far_since_ms_;
  std::optional<std::int64_t> strong_contact_ms_;
  std::vector<std::int8_t> window_;
  std::int64_t away_timeout_ms_ = kAwayTimeoutDefaultMs;
  std::uint8_t margin_db_ = kMarginDefaultDb;
  std::optional<std::int8_t> baseline_dbm_;
  bool contact_flag_ = false;
  bool enabled_ = false;
  bool keep_awake_allowed_ = false;
  bool available_ = true;
  bool user_idle_ = false;
  bool keep_awake_on_ = false;
  bool unlock_armed_ = false;
  bool unlock_sought_ = false;
  DetectorMode mode_ = DetectorMode::kOff;
  std::uint8_t good_readings_ = 0;
};

}  // namespace pelmoran::proximity

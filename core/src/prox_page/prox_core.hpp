#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proximity/detector.hpp"
#include "proximity/pairing.hpp"
#include "proximity/pairing_record.hpp"
#include "proximity/state.hpp"
#include "random/random.hpp"
#include "settings/settings.hpp"

// What the answers to the vault page's prox ops need of the proximity core. The phone-nearby
// side implements it over its one proximity state; every call is made with the proximity lock
// held by the caller of `answer_prox_op`, so no implementation takes that lock.
namespace pelmoran::prox_page {

// The administrator's policy as the page passed it on; none until the first "proxPolicies".
struct PagePolicy {
  bool proximity = false;
  bool keep_awake = false;
  std::uint32_t timeout_secs = 0;

  bool operator==(const PagePolicy&) const = default;
};

// Signed dBm: the median of the reading window, and the near and far thresholds that the
// baseline and the far margin give (both held at -128 at the bottom).
struct SignalFigures {
  int now = 0;
  int near = 0;
  int far = 0;
};

// What "proxStatus" shows, read from the state without changing it.
struct StatusSnapshot {
  std::optional<std::string> phone_name;  // the pairing's phone name as stored
  // "no_peripheral_role", "policy_off" or "pc_bluetooth_off", chosen in that order.
  std::optional<std::string_view> note;
  // Present only while a session is established, the detector has a baseline and the reading
  // window is not empty.
  std::optional<SignalFigures> signal;
  bool linked = false;      // a session with the phone is established
  bool keep_awake = false;  // the PC is being kept awake
  bool paused = false;      // a connection is held back by the failure limit
  proximity::DetectorMode mode = proximity::DetectorMode::kOff;
};

class ProxCore {
 public:
  virtual ~ProxCore() = default;

  // ---- The hooks installed in the state.
  // The Bluetooth link: the adapter can act as an LE peripheral.
  virtual bool is_available() const = 0;
  // The clock hook's monotonic milliseconds.
  virtual std::int64_t monotonic_ms() const = 0;
  // The event sink: records one recent event for "proxEventsTake".
  virtual void push_prox_event(std::string_view kind) = 0;
  // The pairing store, "phone-nearby.bin", written by one writer (see proximity::PairingStore):
  // every change below takes the next version of the pairing.
  // The record sealed for the file, or none. Sealing may wait for the user's key service: only
  // where no lock is held.
  virtual std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) = 0;
  // The file replaced by `sealed` now, under a new version; true when it now holds it.
  virtual bool write_pairing(const proximity::SealedPairing& sealed) = 0;
  // The pairing as it stands, to be saved once the proximity lock is released unless a newer
  // version is written first; replaces a save put off before.
  virtual void save_pairing_later() = 0;
  // What save_pairing_later and take_baseline put off, for the caller to save with no lock held.
  virtual std::optional<proximity::DeferredPairingSave> take_pairing_save() = 0;
  // "phone-nearby.bin" and its temporary sibling deleted now, under a new version.
  virtual void clear_pairing_file() = 0;
  // An id for a new pairing attempt, never given before.
  virtual std::uint64_t new_attempt_id() = 0;
  // The core's cryptographically secure generator.
  virtual Random& random() = 0;

  // ---- Members that the ops read and write directly.
  virtual std::optional<proximity::PcPairingRecord>& pairing() = 0;
  virtual std::optional<proximity::PendingPairing>& pairing_attempt() = 0;
  // Why the last attempt ended without a pairing, for "proxPairStep".
  virtual std::optional<std::string>& pairing_reason() = 0;
  virtual std::optional<std::uint32_t>& personal_timeout_secs() = 0;
  virtual bool& unlock_app() = 0;
  virtual bool& unlock_extension() = 0;
  virtual bool& vault_locked_by_away() = 0;
  virtual bool& extension_unlock_armed() = 0;
  virtual bool& vault_reported_locked() = 0;
  virtual std::optional<PagePolicy> policy() const = 0;
  virtual void set_policy(const PagePolicy& policy) = 0;
  // The PC's Bluetooth radio is on, as last reported.
  virtual bool radio_on() const = 0;
  // A phone client is current.
  virtual bool has_client() const = 0;
  virtual void clear_unlock_request() = 0;
  virtual void clear_unlock_wait() = 0;
  virtual void clear_trusted_clients() = 0;
  virtual void clear_baseline_samples() = 0;

  // ---- Operations of the core.
  virtual StatusSnapshot status_snapshot() const = 0;
  virtual void apply_detector_config() = 0;
  // The detector switched on exactly when page policies allow proximity, the PC is paired, no
  // pairing attempt exists and the link is available, keep-awake allowed unless the policies
  // forbid it; then its actions run and advertising follows.
  virtual void reevaluate_detector() = 0;
  // With a pairing and enough recent readings: the new baseline stored (its save put off, see
  // take_pairing_save), the detector reconfigured, and the current settings; otherwise none and
  // nothing changed.
  virtual std::optional<settings::PhoneNearby> take_baseline() = 0;
  virtual void rearm_phone_unlock() = 0;
  // For a new pairing attempt: a session past Connected has its handshake secret or keys wiped
  // and goes back to Connected (Idle and Connected stay), and the probe state is cleared.
  virtual void reset_session_for_pairing() = 0;
  // After a pairing is stored: the session state is dropped and set to Connected.
  virtual void drop_session_to_connected() = 0;
  // One message to the current client, framed for its PDU size; the outcome is not reported.
  virtual void send_message(std::span<const std::uint8_t> message) = 0;
};

}  // namespace pelmoran::prox_page

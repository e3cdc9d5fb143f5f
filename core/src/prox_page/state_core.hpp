/*
 * Adapts the prox page's ProxCore interface to the proximity state. It keeps only a reference to
 * that state, and its reference-returning accessors hand out the state's own fields, so an op that
 * assigns through them changes the shared state directly. The other members forward to the
 * proximity module's free functions or to the hooks held in the state. Because it holds a bare
 * reference, a StateProxCore must not outlive the ProximityState it was built on.
 */
#pragma once

#include "prox_page/prox_core.hpp"
#include "proximity/state.hpp"

namespace pelmoran::prox_page {

// The prox ops' view of the one proximity state. Made under the proximity lock for one call of
// `answer_prox_op` and dropped before the lock is released.
class StateProxCore final : public ProxCore {
 public:
  // Keeps a reference, not a copy. Nothing here takes the proximity lock, so the caller must hold
  // it for the object's whole life.
  explicit StateProxCore(proximity::ProximityState& state) : s_(state) {}

  bool is_available() const override;
  std::int64_t monotonic_ms() const override;
  void push_prox_event(std::string_view kind) override;
  std::optional<proximity::SealedPairing> seal_pairing(
      const proximity::PcPairingRecord& record) override;
  bool write_pairing(const proximity::SealedPairing& sealed) override;
  void save_pairing_later() override { proximity::defer_pairing_save(s_); }
  std::optional<proximity::DeferredPairingSave> take_pairing_save() override;
  void clear_pairing_file() override { proximity::clear_pairing_file(s_); }
  // Pre-increments the state's attempt counter, so each call yields an id one above the last.
  std::uint64_t new_attempt_id() override { return ++s_.pairing_attempts; }
  Random& random() override;

  std::optional<proximity::PcPairingRecord>& pairing() override { return s_.pairing; }
  std::optional<proximity::PendingPairing>& pairing_attempt() override {
    return s_.pending_pairing;
  }
  std::optional<std::string>& pairing_reason() override { return s_.pairing_end_reason; }
  std::optional<std::uint32_t>& personal_timeout_secs() override {
    return s_.personal_timeout_secs;
  }
  bool& unlock_app() override { return s_.unlock_app; }
  bool& unlock_extension() override { return s_.unlock_extension; }
  // The page's names and the state's fields differ here: vault_locked_by_away is locked_by_away,
  // extension_unlock_armed is extension_unlock_wanted, and vault_reported_locked is
  // locked_by_idle.
  bool& vault_locked_by_away() override { return s_.locked_by_away; }
  bool& extension_unlock_armed() override { return s_.extension_unlock_wanted; }
  bool& vault_reported_locked() override { return s_.locked_by_idle; }
  std::optional<PagePolicy> policy() const override;
  void set_policy(const PagePolicy& policy) override;
  bool radio_on() const override { return s_.bluetooth_on; }
  bool has_client() const override { return s_.current_client.has_value(); }
  void clear_unlock_request() override { s_.pending_unlock.reset(); }
  void clear_unlock_wait() override { s_.unlock_wish.reset(); }
  void clear_trusted_clients() override { s_.verified_clients.clear(); }
  void clear_baseline_samples() override { s_.baseline_samples.clear(); }

  StatusSnapshot status_snapshot() const override;
  void apply_detector_config() override { proximity::apply_detector_config(s_); }
  void reevaluate_detector() override { proximity::refresh_detector_enabled(s_); }
  std::optional<settings::PhoneNearby> take_baseline() override {
    return proximity::take_baseline(s_);
  }
  void rearm_phone_unlock() override;
  void reset_session_for_pairing() override;
  void drop_session_to_connected() override;
  void send_message(std::span<const std::uint8_t> message) override {
    proximity::send_message(s_, message);
  }

 private:
  proximity::ProximityState& s_;
};

}  // namespace pelmoran::prox_page

/*
 * Implements StateProxCore. Each call either forwards to a hook stored in the one ProximityState
 * or to the proximity module's free functions over that state, or reads and rewrites the state's
 * own fields. A prox op's effects therefore land in the shared state at once.
 */
#include "prox_page/state_core.hpp"

#include <utility>

namespace pelmoran::prox_page {

bool StateProxCore::is_available() const { return s_.hooks.ble_link->is_available(); }

std::int64_t StateProxCore::monotonic_ms() const { return s_.hooks.clock->monotonic_ms(); }

void StateProxCore::push_prox_event(std::string_view kind) {
  s_.hooks.event_sink->push_prox_event(kind);
}

std::optional<proximity::SealedPairing> StateProxCore::seal_pairing(
    const proximity::PcPairingRecord& record) {
  return s_.hooks.pairing_store->seal(record);
}

bool StateProxCore::write_pairing(const proximity::SealedPairing& sealed) {
  // Pre-increments the state's pairing version, so each write reaches the store with a version one
  // above the previous write's, whether or not that earlier write succeeded.
  return s_.hooks.pairing_store->write(sealed, ++s_.pairing_version);
}

std::optional<proximity::DeferredPairingSave> StateProxCore::take_pairing_save() {
  // Hands over the deferred save and leaves none behind, so a second call without a new
  // save_pairing_later returns nullopt.
  return std::exchange(s_.deferred_pairing_save, std::nullopt);
}

Random& StateProxCore::random() { return *s_.random; }

std::optional<PagePolicy> StateProxCore::policy() const {
  if (!s_.policies) return std::nullopt;
  // PagePolicy and ProxPolicies hold the same three values in different orders: proximity first
  // here, timeout first in set_policy. Each brace list follows its own type's order.
  return PagePolicy{s_.policies->proximity, s_.policies->keep_awake, s_.policies->timeout_secs};
}

void StateProxCore::set_policy(const PagePolicy& policy) {
  s_.policies = proximity::ProxPolicies{policy.timeout_secs, policy.proximity, policy.keep_awake};
}

StatusSnapshot StateProxCore::status_snapshot() const {
  const proximity::ProxStatus st = proximity::status_snapshot(s_);
  StatusSnapshot out;
  out.phone_name = st.phone_name;
  out.note = st.reason;
  if (st.signal) {
    out.signal =
        SignalFigures{st.signal->median, st.signal->near_threshold, st.signal->far_threshold};
  }
  out.linked = st.session_established;
  out.keep_awake = st.keep_awake;
  out.paused = st.blocked;
  out.mode = st.mode;
  return out;
}

void StateProxCore::rearm_phone_unlock() {
  proximity::drop_unlock_intent(s_);
  proximity::run_actions(s_, {});
}

void StateProxCore::reset_session_for_pairing() {
  if (proximity::is_handshaking(s_) || proximity::is_established(s_)) {
    // Replacing the session wipes its handshake secret or keys.
    proximity::set_session_state(s_, proximity::Idle{}, proximity::now_ms(s_));
  }
  s_.pending_probe.reset();
  s_.last_probe_ms.reset();
  // The attempt's phone is the device whose handoff comes first, whichever wrote before.
  s_.session_writer = s_.current_client;
  s_.other_writers.clear();
}

void StateProxCore::drop_session_to_connected() {
  const std::int64_t now = proximity::now_ms(s_);
  if (s_.current_client) {
    proximity::set_session_state(s_, proximity::Idle{}, now);
  } else {
    proximity::set_session_state(s_, proximity::NoClient{}, now);
  }
}

}  // namespace pelmoran::prox_page

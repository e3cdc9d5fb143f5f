/*
 * Turns the shared ProximityState into calls on its hooks, and derives what the detector and the
 * BLE advertising should be from the policies, the pairing and the user's settings. Detector
 * actions go through run_actions, which handles a batch that holds a lock differently from one
 * that does not. Config changes follow one order: apply_detector_config reconfigures only on a
 * real change, then refresh_detector_enabled switches the detector and updates advertising. The
 * advertising hint is a MAC of the pairing id and the current 15-minute period. take_baseline and
 * the pairing-file helpers bump pairing_version so that deferred saves and clears can be ordered.
 */
#include "proximity/state.hpp"

#include <algorithm>

#include "codec/codec.hpp"
#include "codec/uuid.hpp"
#include "crypto/primitives.hpp"
#include "proximity/labels.hpp"
#include "proximity/saturating.hpp"

namespace pelmoran::proximity {
namespace {

bool contains_lock(const DetectorActions& actions) {
  return std::ranges::any_of(actions,
                             [](const auto& a) { return std::holds_alternative<LockPc>(a); });
}

// The detector's inputs as the policies, the user's timeout and the pairing give them.
DetectorConfig wanted_detector_config(const ProximityState& s) {
  // Without a pairing, the margin and baseline keep DetectorConfig's defaults, with no baseline at
  // all.
  DetectorConfig c;
  c.away_timeout_ms = detector_away_timeout_ms(s.policies, s.personal_timeout_secs);
  if (s.pairing) {
    c.margin_db = s.pairing->far_margin_db;
    c.baseline_dbm = s.pairing->baseline_dbm;
  }
  return c;
}

// With no policies loaded yet the detector stays off, whereas detector_away_timeout_ms falls back
// to its default timeout.
bool detector_should_run(const ProximityState& s) {
  return s.policies && s.policies->proximity && s.pairing && !s.pending_pairing &&
         s.hooks.ble_link->is_available();
}

void request_phone_unlock(ProximityState& s, std::int64_t now) {
  auto* established = std::get_if<Established>(&s.session);
  // Does nothing outside an established session, or when neither the app nor the extension may be
  // unlocked.
  if (established == nullptr || !(s.unlock_app || s.unlock_extension)) return;
  const codec::Uuid id = codec::new_uuid_v4(*s.random);
  // Recorded before sending, with a fresh id; the result of send_message is dropped, so the
  // request stays pending even if nothing went out.
  s.pending_unlock = PendingUnlock{id.bytes, now};
  const auto frame = seal_session_message(established->keys, UnlockRequest{id.bytes});
  send_message(s, frame);
}

}  // namespace

ProximityState new_proximity_state(ProxHooks hooks, Random& random,
                                   std::optional<std::uint32_t> personal_timeout_secs,
                                   bool unlock_app, bool unlock_extension, bool session_locked) {
  ProximityState s;
  s.hooks = std::move(hooks);
  s.random = &random;
  s.personal_timeout_secs = personal_timeout_secs;
  s.unlock_app = unlock_app;
  s.unlock_extension = unlock_extension;
  s.session_locked = session_locked;
  // With no store hook, the state starts without a pairing.
  if (s.hooks.pairing_store) s.pairing = s.hooks.pairing_store->load();
  s.baseline_samples.reserve(kBaselineSamples);
  return s;
}

std::int64_t now_ms(const ProximityState& s) { return s.hooks.clock->monotonic_ms(); }

bool is_established(const ProximityState& s) {
  return std::holds_alternative<Established>(s.session);
}

bool is_handshaking(const ProximityState& s) {
  return std::holds_alternative<Handshaking>(s.session);
}

void set_session_state(ProximityState& s, SessionState next, std::int64_t now) {
  s.session = std::move(next);
  s.state_since_ms = now;
  // The hello tracking belongs to the state being left, so every change clears it.
  s.hello_last_chunk.clear();
  s.hello_delivered_ms.reset();
  // Idle comes between two hellos to the same client as well, when an answer was lost: the
  // re-key's grace lasts through them, up to its bound.
  if (std::holds_alternative<NoClient>(s.session)) s.rekey_grace_until_ms.reset();
}

// Example: policy 600 s is clamped to 300, a personal 5 s is raised to 10, and the smaller value,
// 10 s, gives 10000 ms. Without policies the personal timeout is ignored.
std::int64_t detector_away_timeout_ms(const std::optional<ProxPolicies>& policies,
                                      std::optional<std::uint32_t> personal_timeout_secs) {
  if (!policies) return kAwayTimeoutDefaultMs;
  std::int64_t secs = std::clamp<std::int64_t>(policies->timeout_secs, 10, 300);
  if (personal_timeout_secs) {
    const std::int64_t personal = std::max<std::int64_t>(*personal_timeout_secs, 10);
    secs = std::min(secs, personal);
  }
  return secs * 1000;
}

void run_actions(ProximityState& s, DetectorActions actions) {
  // Computed before the loop because a lock anywhere in the batch changes how the batch's events
  // are handled, even events listed before the lock.
  const bool has_lock = contains_lock(actions);
  const std::int64_t now = now_ms(s);
  // What says that the PC was locked waits until the lock is known to have happened: the recent
  // event (decided now, as the session stands now) and the list's journal entries, in that order.
  bool push_locked_event = false;
  std::vector<std::string> lock_entries;
  if (has_lock) {
    // The "PC locked" event is only pushed when the session was not locked already.
    push_locked_event = !s.session_locked;
    s.unlock_wish.reset();
    s.pending_unlock.reset();
    s.extension_unlock_wanted = s.unlock_extension && !s.session_locked;
    // Events are gathered in action order and forwarded from the lock's callback rather than at
    // once.
    for (const auto& action : actions) {
      if (const auto* event = std::get_if<Event>(&action)) lock_entries.emplace_back(event->name);
    }
  }
  for (const auto& action : actions) {
    if (const auto* keep = std::get_if<SetKeepAwake>(&action)) {
      s.keep_awake_requested = keep->on;
      // The request is remembered even while the session is locked, but the hook is only told to
      // keep awake when unlocked.
      const bool applied = keep->on && !s.session_locked;
      s.hooks.keep_awake->set_keep_awake(applied);
      s.keep_awake_applied = applied;
    } else if (std::holds_alternative<LockPc>(action)) {
      // The sink outlives the lock's worker: hooks are released in slot order.
      s.hooks.pc_lock->lock_pc(
          [sink = s.hooks.event_sink.get(), push_locked_event, entries = std::move(lock_entries)] {
            if (push_locked_event) sink->push_prox_event(kPcLockedPhoneAway);
            for (const auto& entry : entries) sink->forward_prox_event(entry);
          });
    } else if (std::holds_alternative<CancelPhoneUnlock>(action)) {
      // Read before cancelling, so locked_by_away is set only when this batch holds a lock and the
      // unlock was not already cancelled.
      const bool was_cancelled = s.hooks.phone_unlock_receiver->phone_unlock_cancelled();
      s.hooks.phone_unlock_receiver->cancel_phone_unlock();
      if (!was_cancelled && has_lock) s.locked_by_away = true;
    } else if (std::holds_alternative<RequestPhoneUnlock>(action)) {
      request_phone_unlock(s, now);
    } else if (const auto* event = std::get_if<Event>(&action)) {
      // With a lock in the batch, these events were already handed to the lock callback, so they
      // are not forwarded twice.
      if (!has_lock) s.hooks.event_sink->forward_prox_event(event->name);
    }
  }
}

AdvertisingHint advertising_hint(const PairingId& pairing_id, std::int64_t unix_ms) {
  // Floor division: the periods before 1970 count down from -1.
  std::int64_t period = unix_ms / kHintPeriodMs;
  // Example: unix_ms = -1 gives -1 / 900000 = 0 with remainder -1, so the period becomes -1.
  if (unix_ms % kHintPeriodMs < 0) --period;
  // The period's 8 bytes, most significant first.
  std::array<std::uint8_t, 8> be{};
  for (int i = 0; i < 8; ++i) {
    be[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(period) >> (56 - 8 * i));
  }
  const auto mac = hmac_sha256_parts(pairing_id, crypto::as_bytes(labels::kAdvertisingHint), be);
  AdvertisingHint hint{};
  // The hint is the first hint.size() bytes of the MAC.
  std::copy_n(mac.begin(), hint.size(), hint.begin());
  return hint;
}

std::uint64_t hint_value(const AdvertisingHint& hint) {
  std::uint64_t v = 0;
  // Little-endian: hint[0] is the lowest byte. The number serves update_advertising as a cheap
  // comparison key.
  for (std::size_t i = 0; i < hint.size(); ++i) v |= std::uint64_t{hint[i]} << (8 * i);
  return v;
}

void update_advertising(ProximityState& s) {
  std::optional<AdvertisingHint> wanted;
  if (s.pending_pairing && s.bluetooth_on) {
    // A pending pairing advertises the default hint, tied to no pairing, and needs no policies.
    wanted = AdvertisingHint{};
  } else if (!s.pending_pairing && s.policies && s.policies->proximity && s.pairing &&
             s.hooks.ble_link->is_available() && s.bluetooth_on) {
    wanted = advertising_hint(s.pairing->pairing_id, s.hooks.clock->unix_ms());
  }
  if (wanted) {
    const std::uint64_t value = hint_value(*wanted);
    // The same hint already on air is not restarted; a new 15-minute period changes the value and
    // restarts advertising.
    if (s.advertising && s.advertised_hint == value) return;
    s.hooks.ble_link->start_advertising(*wanted);
    s.advertising = true;
    s.advertised_hint = value;
    return;
  }
  // Stopping also drops any handshake or session to Idle and clears the probe and unlock request,
  // since the phone can no longer be served.
  if (!s.advertising) return;
  s.hooks.ble_link->stop_advertising();
  if (is_handshaking(s) || is_established(s)) set_session_state(s, Idle{}, now_ms(s));
  s.pending_probe.reset();
  s.last_probe_ms.reset();
  s.pending_unlock.reset();
  s.advertising = false;
}

void refresh_detector_enabled(ProximityState& s) {
  const bool enable = detector_should_run(s);
  // Keep-awake is allowed until policies say otherwise.
  const bool keep_awake_allowed = !s.policies || s.policies->keep_awake;
  run_actions(s, s.detector.set_detector_enabled(enable, keep_awake_allowed));
  update_advertising(s);
}

void apply_detector_config(ProximityState& s) {
  const DetectorConfig wanted = wanted_detector_config(s);
  // Only a real change reconfigures, so repeated calls do not restart the detector; keep-awake is
  // then turned off through run_actions, which resets both flags and tells the hook.
  if (wanted != s.detector_config) {
    s.detector_config = wanted;
    s.detector.configure(wanted.away_timeout_ms, wanted.margin_db, wanted.baseline_dbm);
    if (s.keep_awake_applied || s.keep_awake_requested) run_actions(s, {SetKeepAwake{false}});
  }
  // Always runs, so enabling and advertising follow even when the config is unchanged.
  refresh_detector_enabled(s);
}

void defer_pairing_save(ProximityState& s) {
  if (!s.pairing) return;
  // A later call replaces the earlier deferred save, with a higher version.
  s.deferred_pairing_save = DeferredPairingSave{s.pairing->clone(), ++s.pairing_version};
}

// Bumping the version puts the clear after any save deferred before it.
void clear_pairing_file(ProximityState& s) { s.hooks.pairing_store->clear(++s.pairing_version); }

std::optional<settings::PhoneNearby> take_baseline(ProximityState& s) {
  if (s.baseline_samples.size() < kBaselineMinSamples) return std::nullopt;
  std::vector<std::int8_t> sorted = s.baseline_samples;
  std::ranges::sort(sorted);
  // The lower quartile: with 12 samples, index 3, the fourth weakest reading; with 6, index 1.
  const std::int8_t baseline = sorted[sorted.size() / 4];
  if (!s.pairing) return std::nullopt;
  s.pairing->baseline_dbm = baseline;
  // A failed save leaves the baseline in memory; the next save carries it.
  defer_pairing_save(s);
  // The new thresholds start the detector afresh. Taken as the phone comes back after an away
  // lock (the samples complete at its first near reading), that would forget the lock's arming
  // and the phone would not be asked to unlock until it went away once more.
  const bool armed = s.detector.unlock_armed();
  apply_detector_config(s);
  if (armed) s.detector.keep_unlock_armed();
  // The returned settings mirror the pairing and user choices as they now stand.
  if (!s.pairing) return std::nullopt;
  settings::PhoneNearby out;
  out.pairing_id = pairing_id_hex(s.pairing->pairing_id);
  out.personal_timeout_secs = s.personal_timeout_secs;
  out.far_margin_db = s.pairing->far_margin_db;
  out.baseline_dbm = s.pairing->baseline_dbm;
  out.unlock_app = s.unlock_app;
  out.unlock_extension = s.unlock_extension;
  return out;
}

ProxStatus status_snapshot(const ProximityState& s) {
  ProxStatus st;
  // The first matching reason wins; policy_off needs loaded policies, and no reason is set when
  // all is well.
  if (!s.hooks.ble_link->is_available()) {
    st.reason = "no_peripheral_role";
  } else if (s.policies && !s.policies->proximity) {
    st.reason = "policy_off";
  } else if (!s.bluetooth_on) {
    st.reason = "pc_bluetooth_off";
  }
  if (s.pairing) st.phone_name = s.pairing->phone_name;
  const auto median = s.detector.median_rssi();
  // Signal levels are shown only in an established session once the detector has a baseline and a
  // median.
  if (is_established(s) && s.detector.baseline_dbm() && median) {
    st.signal = SignalLevels{*median, s.detector.arming_threshold(), s.detector.far_threshold()};
  }
  const std::int64_t now = now_ms(s);
  // Blocked when any client's failure limiter holds a block that ends after now.
  st.blocked = std::ranges::any_of(s.failure_limiters, [now](const ClientFailures& f) {
    return f.limiter.blocked_until && *f.limiter.blocked_until > now;
  });
  st.session_established = is_established(s);
  st.keep_awake = s.keep_awake_applied;
  st.mode = s.detector.mode();
  return st;
}

void drop_unlock_intent(ProximityState& s) {
  // Clears both lock reasons, the wish, the pending request and the detector's arming, so no phone
  // unlock follows the last lock.
  s.locked_by_away = false;
  s.locked_by_idle = false;
  s.unlock_wish.reset();
  s.pending_unlock.reset();
  s.detector.clear_unlock_armed();
}

std::string pairing_id_hex(const PairingId& id) { return codec::hex_encode(id); }

void drop_pending_pairing(std::optional<PendingPairing>& pending) {
  // Empty input is a no-op; the attempt is dropped before the value goes.
  if (!pending) return;
  drop_pairing_attempt(pending->attempt);
  pending.reset();
}

}  // namespace pelmoran::proximity

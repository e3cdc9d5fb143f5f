/*
 * Builds the JSON answers to the vault page's prox ops. answer_prox_op first drops a pairing
 * attempt that a lock ended, then dispatches the request variant to one handler per op, then
 * attaches any deferred pairing save the core holds. Handlers read and change ProxCore and the
 * shared PhoneUnlockState, taking that state's own mutexes only around the fields they touch.
 * Bodies are SecretJson with strings in wiping buffers. current_settings and settings_reply turn
 * the pairing into the settings record that both the reply body and the settings change carry.
 */
#include "prox_page/answers.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

#include "codec/codec.hpp"
#include "json/secret_writer.hpp"
#include "prox_page/pairing.hpp"

namespace pelmoran::prox_page {
namespace {

using json::SecretJson;

constexpr std::string_view kPolicyOffText = "Your administrator turned off Phone nearby.";
constexpr std::string_view kNoPeripheralRoleText =
    "This PC's Bluetooth can't do this. A USB Bluetooth 5 adapter fixes it.";

SecretJson empty_object() { return SecretJson::object(); }

// An empty optional becomes JSON null; otherwise the contained value is written.
template <class T>
SecretJson or_null(const std::optional<T>& value) {
  return value ? SecretJson(*value) : SecretJson(nullptr);
}

std::string_view state_name(proximity::DetectorMode mode) {
  switch (mode) {
    case proximity::DetectorMode::kOff:
      return "off";
    case proximity::DetectorMode::kArming:
      return "searching";
    case proximity::DetectorMode::kNear:
      return "near";
    case proximity::DetectorMode::kAway:
      return "gone";
    case proximity::DetectorMode::kPaused:
      return "paused";
  }
  // Reached only for a value outside the enumerators, which then reads as off.
  return "off";
}

ProxAnswer status(ProxCore& core) {
  const StatusSnapshot snap = core.status_snapshot();
  SecretJson body = SecretJson::object();
  body["state"] = json_text(state_name(snap.mode));
  body["pairedWith"] = snap.phone_name ? json_text(*snap.phone_name) : SecretJson(nullptr);
  body["note"] = snap.note ? json_text(*snap.note) : SecretJson(nullptr);
  // Comparing the optional note with a string is false when there is no note. So only these two
  // notes get a text, and any other note, or none, gets null.
  if (snap.note == "policy_off") {
    body["noteText"] = json_text(kPolicyOffText);
  } else if (snap.note == "no_peripheral_role") {
    body["noteText"] = json_text(kNoPeripheralRoleText);
  } else {
    body["noteText"] = nullptr;
  }
  if (snap.signal) {
    SecretJson signal = SecretJson::object();
    signal["far"] = snap.signal->far;
    signal["near"] = snap.signal->near;
    signal["now"] = snap.signal->now;
    body["signal"] = std::move(signal);
  } else {
    body["signal"] = nullptr;
  }
  body["linked"] = snap.linked;
  body["keepAwake"] = snap.keep_awake;
  body["paused"] = snap.paused;
  body["settings"] = settings_object(current_settings(core));
  return make_answer(std::move(body));
}

ProxAnswer set(ProxCore& core, const ProxSet& r) {
  // Starts from the current settings, so a request with no members still answers them. Each member
  // group below that finds no pairing empties the result, which turns the reply into not_paired.
  std::optional<settings::PhoneNearby> result = current_settings(core);
  if (r.timeout_secs) {
    if (core.pairing()) {
      core.personal_timeout_secs() = *r.timeout_secs;  // stored as given, no range check
      core.apply_detector_config();
      // Re-read after each change, so the reply and the settings change show what the core now
      // holds.
      result = current_settings(core);
    } else {
      result.reset();
    }
  }
  if (r.margin_db) {
    if (auto& pairing = core.pairing()) {
      // Margins outside 15 to 25 are moved to the nearest bound: 40 gives 25, 3 gives 15, and 18
      // stays 18.
      pairing->far_margin_db = std::clamp<std::uint8_t>(*r.margin_db, 15, 25);
      core.save_pairing_later();  // a failed save keeps the new value in memory
      core.apply_detector_config();
      result = current_settings(core);
    } else {
      result.reset();
    }
  }
  if (r.unlock_app || r.unlock_extension) {
    if (core.pairing()) {
      if (r.unlock_app) core.unlock_app() = *r.unlock_app;
      if (r.unlock_extension) core.unlock_extension() = *r.unlock_extension;
      result = current_settings(core);
    } else {
      result.reset();
    }
  }
  // An empty result answers {"error":"not_paired"} with no settings change; otherwise the settings
  // go out both as the body and as the change.
  return settings_reply(std::move(result), "not_paired");
}

ProxAnswer policies(ProxCore& core, ext_unlock::PhoneUnlockState& shared, const ProxPolicies& r) {
  {
    // The limit is replaced under its mutex, even when the request carries none, which drops an
    // earlier limit.
    std::lock_guard lock(shared.policies_mutex);
    shared.policies = ext_unlock::ProxPolicies{r.unlock_limit_secs};
  }
  core.set_policy(PagePolicy{r.proximity, r.keep_awake, r.timeout_secs});
  if (!r.proximity) {
    auto& attempt = core.pairing_attempt();
    if (attempt) {
      attempt.reset();  // its secrets are wiped as it goes
      core.pairing_reason() = "policy_off";
    }
  }
  // A pending unlock survives only while proximity is on, a pairing exists, no pairing attempt is
  // running and the core reports itself available. Any one of these failing clears the request,
  // the wait and the extension arming.
  const bool may_unlock =
      r.proximity && core.pairing() && !core.pairing_attempt() && core.is_available();
  if (!may_unlock) {
    core.clear_unlock_request();
    core.clear_unlock_wait();
    core.extension_unlock_armed() = false;
  }
  // Runs after the policy and the clears, so the detector is configured from the new state.
  core.apply_detector_config();
  // Switching off also forgets the extension's key pair, in the same hold of its mutex.
  if (auto* ext = shared.ext()) ext->set_ext_enabled(r.proximity);
  return make_answer(empty_object());
}

ProxAnswer vault_state(ProxCore& core, ext_unlock::PhoneUnlockState& shared,
                       const ProxVaultState& r) {
  const bool was_locked = record_vault_state(shared, r);
  // Acts only on a fresh lock: the vault is now locked and record_vault_state found it unlocked
  // before. A repeated lock report, or an unlock, changes nothing in the core here.
  if (!r.unlocked && !was_locked) {
    if (auto* ext = shared.ext()) ext->close_ext_slot();
    // A lock by the idle timer is recorded as reported and clears any pending unlock without
    // re-arming. A lock for any other reason re-arms the phone unlock.
    if (r.idle) {
      core.vault_locked_by_away() = false;
      core.vault_reported_locked() = true;
      core.clear_unlock_wait();
      core.clear_unlock_request();
    } else {
      core.rearm_phone_unlock();
    }
  }
  return make_answer(empty_object());
}

ProxAnswer take(ext_unlock::PhoneUnlockState& shared, std::int64_t now) {
  SecretJson body = SecretJson::object();
  body["result"] = json_text("none");
  // While the session is locked, any held key is cleared and nothing is handed out.
  if (shared.session_locked.load()) {
    ext_unlock::clear_held_key(shared.held_key);
    return make_answer(std::move(body));
  }
  std::optional<ext_unlock::HeldKey> held;
  {
    // The key is moved out and the slot emptied in one hold of the mutex, so it is handed out at
    // most once; a key too old or dated after now is dropped here as well.
    std::lock_guard lock(shared.held_key.mutex);
    held = std::move(shared.held_key.held);
    shared.held_key.held.reset();
  }
  // A delivery time after now answers none, and the key is already gone from the slot.
  if (!held || now < held->delivered_at_ms) return make_answer(std::move(body));
  // Both lie on the monotonic clock, at or above 0, so the difference cannot overflow.
  const auto age =
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(held->delivered_at_ms);
  // Worked example: a key delivered at 1000 and taken at 30999 has age 29999 and goes out; taken
  // at 31000 its age is 30000 and it does not.
  if (age >= static_cast<std::uint64_t>(kTakeWindowMs)) return make_answer(std::move(body));
  SecretJson secret_body = SecretJson::object();
  secret_body["secret"] = SecretJson(secret_base64url(held->key.span()));
  ProxAnswer answer = make_answer(std::move(secret_body));
  // Lets the caller send kNoKeyBody instead to a page that was asked to lock after it asked.
  answer.if_locked = kNoKeyBody;
  return answer;
}

ProxAnswer events_take(ext_unlock::PhoneUnlockState& shared, std::string_view pc_name) {
  std::deque<ext_unlock::ProxEvent> taken;
  {
    // Swapping under the mutex empties the shared queue and keeps the hold short; the events are
    // then written outside the lock in the queue's order.
    std::lock_guard lock(shared.recent_events_mutex);
    taken.swap(shared.recent_events);
  }
  SecretJson events = SecretJson::array();
  for (const auto& event : taken) {
    SecretJson entry = SecretJson::object();
    entry["at"] = event.at_ms;
    entry["kind"] = json_text(event.kind);
    events.push_back(std::move(entry));
  }
  SecretJson body = SecretJson::object();
  body["events"] = std::move(events);
  body["pcName"] = json_text(pc_name);
  return make_answer(std::move(body));
}

}  // namespace

ProxAnswer make_answer(SecretJson body, SettingsChange change) {
  // Fields in declaration order: the change, the body, status 200, no if_locked text, no pairing
  // save and nothing to undo.
  return ProxAnswer{std::move(change), std::move(body), 200, {}, std::nullopt, std::nullopt};
}

SecretJson json_text(std::string_view value) { return SecretJson(secret::SecretString(value)); }

std::optional<settings::PhoneNearby> current_settings(ProxCore& core) {
  const auto& pairing = core.pairing();
  if (!pairing) return std::nullopt;
  // The pairing id goes into the record as hex; settings_object, which the page sees, leaves it
  // out.
  return settings::PhoneNearby{codec::hex_encode(pairing->pairing_id),
                               core.personal_timeout_secs(),
                               pairing->far_margin_db,
                               pairing->baseline_dbm,
                               core.unlock_app(),
                               core.unlock_extension()};
}

SecretJson settings_object(const std::optional<settings::PhoneNearby>& settings) {
  if (!settings) return nullptr;
  SecretJson object = SecretJson::object();
  object["baselineDbm"] = or_null(settings->baseline_dbm);
  object["farMarginDb"] = settings->far_margin_db;
  object["personalTimeoutSecs"] = or_null(settings->personal_timeout_secs);
  object["unlockApp"] = settings->unlock_app;
  object["unlockExtension"] = settings->unlock_extension;
  return object;
}

ProxAnswer settings_reply(std::optional<settings::PhoneNearby> settings, std::string_view code) {
  SecretJson body = SecretJson::object();
  if (!settings) {
    body["error"] = json_text(code);
    return make_answer(std::move(body));
  }
  // The body is built before the settings are moved into the change, since settings_object reads
  // them.
  body["settings"] = settings_object(settings);
  return make_answer(std::move(body), std::move(*settings));
}

std::string error_text(const ProxError& error) {
  switch (error.kind) {
    case ProxErrorKind::kNoPeripheralRole:
      return "no_peripheral_role";
    case ProxErrorKind::kBluetoothOff:
      return "bluetooth_off";
    case ProxErrorKind::kNotReady:
      return "not_ready";
    case ProxErrorKind::kPairing:
      // Only this kind carries the reason, after a "pairing: " prefix.
      return "pairing: " + error.reason;
    case ProxErrorKind::kNotSaved:
      return "not_saved";
    case ProxErrorKind::kNotPaired:
      return "not_paired";
    case ProxErrorKind::kPolicyOff:
      return "policy_off";
  }
  // Fallback for a value outside the enumerators.
  return "not_ready";
}

ProxAnswer set_error_code(const ProxError& error) {
  SecretJson body = SecretJson::object();
  body["error"] = json_text(error_text(error));
  return make_answer(std::move(body));
}

bool record_vault_state(ext_unlock::PhoneUnlockState& shared, const ProxVaultState& request) {
  // full_unlock_at is overwritten only when the request gives one, so an earlier time survives a
  // report without one.
  if (request.full_unlock_at) {
    std::lock_guard lock(shared.full_unlock_at_mutex);
    shared.full_unlock_at = request.full_unlock_at;
  }
  // exchange stores the new locked flag and returns the old one in a single atomic step, and that
  // old value is what tells a fresh lock from a repeated one.
  const bool was_locked = shared.vault_locked.exchange(!request.unlocked);
  // An unlock report drops any key still waiting to be taken.
  if (request.unlocked) ext_unlock::clear_held_key(shared.held_key);
  return was_locked;
}

ProxAnswer answer_prox_op(ProxCore& core, ext_unlock::PhoneUnlockState& shared, ProxRequest request,
                          std::int64_t now, std::string_view pc_name) {
  // Whatever the op, a pairing attempt that a lock ended is gone before it looks.
  (void)end_attempt_ended_by_lock(core, shared);
  ProxAnswer answer = std::visit(
      [&](auto& r) -> ProxAnswer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ProxStatus>) {
          return status(core);
        } else if constexpr (std::is_same_v<R, ProxPairStart>) {
          return pair_start(core, shared, r, pc_name);
        } else if constexpr (std::is_same_v<R, ProxPairStep>) {
          return pair_step(core);
        } else if constexpr (std::is_same_v<R, ProxPairConfirm>) {
          return pair_confirm(core, shared);
        } else if constexpr (std::is_same_v<R, ProxPairCancel>) {
          return pair_cancel(core);
        } else if constexpr (std::is_same_v<R, ProxUnpair> || std::is_same_v<R, ProxSignedOut>) {
          return unpair(core, shared);
        } else if constexpr (std::is_same_v<R, ProxSet>) {
          return set(core, r);
        } else if constexpr (std::is_same_v<R, ProxRemeasure>) {
          return settings_reply(core.take_baseline(), "no_reading");
        } else if constexpr (std::is_same_v<R, ProxPolicies>) {
          return policies(core, shared, r);
        } else if constexpr (std::is_same_v<R, ProxVaultState>) {
          return vault_state(core, shared, r);
        } else if constexpr (std::is_same_v<R, ProxTake>) {
          return take(shared, now);
        } else {
          // Any request type not matched above must be ProxEventsTake, so a new alternative in
          // ProxRequest fails to compile until it gets its own branch.
          static_assert(std::is_same_v<R, ProxEventsTake>);
          return events_take(shared, pc_name);
        }
      },
      request);
  // Taken after the op has run, so a save that any op scheduled travels with its answer.
  answer.pairing_save = core.take_pairing_save();
  return answer;
}

secret::SecretString write_answer_body(const json::SecretJson& body) {
  return json::write_secret_compact(body);
}

}  // namespace pelmoran::prox_page

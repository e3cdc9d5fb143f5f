#include "proximity/events.hpp"

#include <algorithm>
#include <utility>

#include "crypto/primitives.hpp"
#include "proximity/saturating.hpp"

namespace pelmoran::proximity {
namespace {

using shell::SessionEventKind;

constexpr std::int64_t kUnlockLimitMinSecs = 300;
constexpr std::int64_t kUnlockLimitMaxSecs = 2'592'000;

bool has_request(const DetectorActions& actions) {
  return std::ranges::any_of(
      actions, [](const auto& a) { return std::holds_alternative<RequestPhoneUnlock>(a); });
}

bool phone_nearby_enabled(const ProximityState& s) {
  return s.policies && s.policies->proximity && s.pairing && !s.pending_pairing &&
         s.hooks.ble_link->is_available();
}

// While the vault does not count as locked any more, the reasons to let the phone unlock it go.
void forget_stale_locks(ProximityState& s) {
  if (s.hooks.phone_unlock_receiver->phone_unlock_cancelled()) return;
  s.locked_by_idle = false;
  if (s.locked_by_away) {
    s.locked_by_away = false;
    s.detector.clear_unlock_armed();
  }
}

bool unlock_wanted(const ProximityState& s) {
  return (s.unlock_app && (s.locked_by_away || s.locked_by_idle) &&
          s.hooks.phone_unlock_receiver->phone_unlock_cancelled()) ||
         (s.unlock_extension && s.extension_unlock_wanted);
}

void verify_client(ProximityState& s, ClientId client) {
  std::erase(s.verified_clients, client);
  s.verified_clients.push_back(client);
  if (s.verified_clients.size() > kMaxVerifiedClients) {
    s.verified_clients.erase(s.verified_clients.begin());
  }
}

SessionFailureLimiter& limiter_of(ProximityState& s, ClientId client, std::int64_t now) {
  for (auto& f : s.failure_limiters) {
    if (f.id == client) return f.limiter;
  }
  if (s.failure_limiters.size() >= kMaxFailureLimiters) {
    auto victim = std::ranges::find_if(s.failure_limiters, [now](const ClientFailures& f) {
      return !(f.limiter.blocked_until && *f.limiter.blocked_until > now);
    });
    if (victim == s.failure_limiters.end()) victim = s.failure_limiters.begin();
    s.failure_limiters.erase(victim);
  }
  s.failure_limiters.push_back(ClientFailures{client, {}});
  return s.failure_limiters.back().limiter;
}

// A renewed entry moves to the end, so that the first entry is always the one renewed longest ago
// and goes first when room is needed.
void back_off(ProximityState& s, ClientId client, std::int64_t now) {
  std::uint32_t count = 1;
  const auto it =
      std::ranges::find_if(s.backoffs, [client](const auto& b) { return b.id == client; });
  if (it != s.backoffs.end()) {
    count = it->count < UINT32_MAX ? it->count + 1 : it->count;
    s.backoffs.erase(it);
  } else if (s.backoffs.size() >= kMaxBackoffs) {
    auto victim =
        std::ranges::find_if(s.backoffs, [now](const auto& b) { return b.until_ms <= now; });
    if (victim == s.backoffs.end()) victim = s.backoffs.begin();
    s.backoffs.erase(victim);
  }
  const std::uint32_t doublings = std::min<std::uint32_t>(count - 1, 4);
  s.backoffs.push_back(
      ClientBackoff{client, count, saturating_add(now, kBackoffBaseMs << doublings)});
}

// A session that ended on a refused frame or the phone's close: back to `Idle`, and a new
// handshake when the link is allowed.
void end_session(ProximityState& s, std::int64_t now) {
  set_session_state(s, Idle{}, now);
  s.pending_probe.reset();
  s.pending_unlock.reset();
  run_actions(s, s.detector.check_away(now));
  if (link_allowed(s)) start_session_handshake(s, now);
}

void on_handoff_message(ProximityState& s, Bytes message, std::int64_t now) {
  auto& pending = *s.pending_pairing;
  auto reply = accept_phone_handoff(pending.attempt, message, now);
  if (!reply) {
    drop_pending_pairing(s.pending_pairing);
    s.pairing_end_reason = std::string(to_string(reply.error()));
    refresh_detector_enabled(s);
    return;
  }
  pending.code = reply->code;
  send_message(s, build_pc_handoff_frame(*reply));
}

void establish_session(ProximityState& s, SessionEstablished established, std::int64_t now) {
  const ClientId client = *s.current_client;
  send_message(s, established.reply);
  verify_client(s, client);
  std::erase_if(s.backoffs, [client](const ClientBackoff& b) { return b.id == client; });
  phone_proved(s);
  // In the PC's re-key the phone just answered a hello of this moment: its new session's first
  // probe decides, however slow the link, within the same bound again, which the probe's own
  // rules end sooner if the phone does not read it (unconfirmed for two intervals) or does not
  // answer (nothing arriving within the window).
  if (s.rekey_grace_until_ms) s.rekey_grace_until_ms = saturating_add(now, kRekeyGraceMaxMs);
  set_session_state(s, Established{now, std::move(established.keys)}, now);
  send_probe(s, now);
}

void on_session_hello(ProximityState& s, Bytes message, std::int64_t now) {
  // Only the phone's hello restarts or counts: a session frame that the phone sent before it saw
  // the PC's close (it starts with its counter's zero top byte) is a leftover of the old session.
  // Restarting on it would send a second hello while the phone answers the first, and its answers
  // would then be counted as failures until it is blocked.
  if (message.empty() || message[0] != kPhoneSessionHelloType) return;
  HandshakeState handshake = std::move(std::get<Handshaking>(s.session).handshake);
  auto result = accept_session_hello(std::move(handshake), message);
  const ClientId client = *s.current_client;
  if (result) {
    establish_session(s, std::move(*result), now);
    return;
  }
  if (result.error() == HandshakeError::kMalformed) {
    start_session_handshake(s, now);
    return;
  }
  if (note_session_failure(limiter_of(s, client, now), now)) {
    rotate_current_client(s);
    forget_current_client(s);
    pick_client(s, now);
  } else {
    reset_session(s, now);
  }
}

void use_unlock_wish(ProximityState& s, std::int64_t now) {
  if (!s.unlock_wish) return;
  const UnlockWish wish = *s.unlock_wish;
  s.unlock_wish.reset();
  if (saturating_sub(now, wish.at_ms) > kUnlockWishMaxAgeMs || s.session_locked) {
    s.extension_unlock_wanted = false;
    return;
  }
  forget_stale_locks(s);
  auto actions = s.detector.take_unlock_action(now, unlock_wanted(s), wish.allowed);
  if (!has_request(actions)) s.extension_unlock_wanted = false;
  run_actions(s, std::move(actions));
}

void on_probe_reply(ProximityState& s, const ProbeReply& reply, std::int64_t now) {
  if (!s.pending_probe || s.pending_probe->seq != reply.sequence ||
      s.pending_probe->id != reply.probe_id) {
    return;
  }
  // A reading is as old as the time from its probe reaching the phone to the phone's reply
  // beginning to arrive: on a slow link the probe itself takes most of the window to arrive (its
  // chunks one confirmation apart), and the reply's later writes only carry what the phone had
  // read before its first. An answer that began before the confirmation is timed from the send.
  // The reply must also have kept arriving: a wait between its chunks longer than the window (a
  // relay holding it back) makes it as stale as a late start.
  const std::int64_t began = std::min(s.rx_began_ms.value_or(now), now);
  const auto delivered = s.pending_probe->delivered_ms;
  const std::int64_t sent = delivered && *delivered <= began
                                ? std::max(s.pending_probe->sent_ms, *delivered)
                                : s.pending_probe->sent_ms;
  const std::int64_t round = saturating_sub(now, s.pending_probe->sent_ms);
  std::int64_t age = saturating_sub(began, sent);
  if (s.rx_longest_gap_ms > kAnswerArrivingMs) age = std::max(age, kFreshReadingMaxAgeMs + 1);
  // Arming asks for room to spare (see kArmingReplyStartMaxMs); a reading without it is judged as
  // stale while the detector arms, which keeps it searching and changes nothing else.
  const DetectorMode mode = s.detector.mode();
  const bool arming = mode == DetectorMode::kArming || mode == DetectorMode::kAway;
  const std::int64_t round_max = (s.detector.away_timeout_ms() - kArmingRoundSlackMs) * 2 / 3;
  if (arming && age <= kFreshReadingMaxAgeMs &&
      (age > kArmingReplyStartMaxMs || round > round_max)) {
    age = kFreshReadingMaxAgeMs + 1;
  }
  s.pending_probe.reset();
  phone_proved(s);
  s.silence_restarts = 0;
  // The re-key's first probe answered: from here the reading alone decides, stale or not.
  s.rekey_grace_until_ms.reset();
  const auto reading = reply.reading();
  if (reading) {
    if (s.baseline_samples.size() >= kBaselineSamples) {
      s.baseline_samples.erase(s.baseline_samples.begin());
    }
    s.baseline_samples.push_back(*reading);
  }
  run_actions(s, s.detector.on_rssi_reading(now, age, reading, reply.contact_flag(),
                                            reply.contact_level()));
  if (s.pairing && !s.pairing->baseline_dbm && s.baseline_samples.size() == kBaselineSamples &&
      s.detector.mode() == DetectorMode::kNear) {
    // Saved by the caller with no lock held: sealing may wait for the user's key.
    if (auto settings = take_baseline(s)) {
      s.pending_settings = std::move(settings);
    }
  }
  if (s.detector.mode() == DetectorMode::kNear) use_unlock_wish(s, now);
}

// A slot that did not open (a locked keyring, the bridge off, the slot closed meanwhile) is no
// unlock: nothing is journalled and the wish stays, as for a refused grant.
void settle_extension_grant_as(ProximityState& s, bool with_app, bool opened) {
  if (!opened) return;
  s.extension_unlock_wanted = false;
  if (!with_app) s.hooks.event_sink->forward_prox_event(kExtensionUnlockedByPhone);
}

void on_unlock_grant(ProximityState& s, UnlockGrant& grant, std::int64_t now) {
  if (!s.pending_unlock || s.pending_unlock->id != grant.request_id ||
      saturating_sub(now, s.pending_unlock->sent_ms) > kUnlockAnswerMaxAgeMs ||
      now < s.pending_unlock->sent_ms) {
    return;
  }
  s.pending_unlock.reset();
  if (!s.pairing || grant.share.size() != 32) return;
  const auto& p = *s.pairing;
  secret::SecretBytes vault_key = derive_prox_vault_key(
      std::span<const std::uint8_t, 32>(p.v_pc.data(), 32),
      std::span<const std::uint8_t, 32>(grant.share.data(), 32), p.pairing_id);
  // A share that does not give the pairing's vault key is refused before anything acts on it.
  if (p.vault_check) {
    const VaultCheck check =
        vault_key_check(std::span<const std::uint8_t, 32>(vault_key.data(), 32));
    if (!crypto::constant_time_equal(check, *p.vault_check)) return;
  }
  const bool app = s.unlock_app && (s.locked_by_away || s.locked_by_idle) &&
                   s.hooks.phone_unlock_receiver->phone_unlock_cancelled();
  const bool extension = s.unlock_extension && s.extension_unlock_wanted;
  // The extension's wish is spent only by a slot that opened (below, or once settled).
  if (!extension) s.extension_unlock_wanted = false;
  if (s.session_locked || !phone_nearby_enabled(s) || !(app || extension)) return;
  using Delivery = PhoneUnlockReceiver::Delivery;
  const Delivery delivery =
      s.hooks.phone_unlock_receiver->deliver_phone_unlock(std::move(vault_key), app, extension);
  // Refused when the desktop session locked and its Lock event has not reached us yet: nothing
  // was unlocked, and the away lock still wants the phone at the next Unlock.
  if (delivery == Delivery::kRefused) return;
  if (app) {
    s.hooks.event_sink->forward_prox_event(kVaultUnlockedByPhone);
    s.locked_by_away = false;
  }
  if (!extension) return;
  if (delivery == Delivery::kExtensionPending) {
    s.extension_grant_with_app = app;
  } else {
    s.extension_grant_with_app.reset();
    settle_extension_grant_as(s, app, delivery == Delivery::kDelivered);
  }
}

void on_session_frame(ProximityState& s, Bytes message, std::int64_t now) {
  auto opened = open_session_frame(std::get<Established>(s.session).keys, message);
  if (!opened) {
    end_session(s, now);
    return;
  }
  if (const auto* reply = std::get_if<ProbeReply>(&*opened)) {
    on_probe_reply(s, *reply, now);
  } else if (auto* grant = std::get_if<UnlockGrant>(&*opened)) {
    on_unlock_grant(s, *grant, now);
  } else if (std::holds_alternative<Close>(*opened)) {
    end_session(s, now);
  }
}

void route_message(ProximityState& s, Bytes message, std::int64_t now) {
  if (s.pending_pairing) {
    if (!s.pending_pairing->code) {
      on_handoff_message(s, message, now);
    } else if (!s.pending_pairing->phone_payload) {
      s.pending_pairing->phone_payload.emplace(message.begin(), message.end());
    }
    return;
  }
  if (is_handshaking(s)) {
    on_session_hello(s, message, now);
  } else if (is_established(s)) {
    on_session_frame(s, message, now);
  }
}

}  // namespace

void settle_extension_grant(ProximityState& s, bool opened) {
  const auto with_app = std::exchange(s.extension_grant_with_app, std::nullopt);
  if (with_app) settle_extension_grant_as(s, *with_app, opened);
}

bool vault_unlock_recent(std::int64_t now_unix_secs,
                         std::optional<std::int64_t> full_unlock_at_secs,
                         std::optional<std::uint32_t> unlock_limit_secs) {
  if (!full_unlock_at_secs || !unlock_limit_secs) return true;
  const std::int64_t limit =
      std::clamp<std::int64_t>(*unlock_limit_secs, kUnlockLimitMinSecs, kUnlockLimitMaxSecs);
  // A full unlock dated in the future says nothing about how fresh the vault key is.
  const std::int64_t age = saturating_sub(now_unix_secs, *full_unlock_at_secs);
  return age >= 0 && age < limit;
}

void on_bluetooth_state(ProximityState& s, bool on) {
  s.bluetooth_on = on;
  auto actions = s.detector.set_available(on);
  if (!on) {
    if (is_handshaking(s) || is_established(s)) set_session_state(s, Idle{}, now_ms(s));
    s.pending_probe.reset();
    s.last_probe_ms.reset();
    s.pending_unlock.reset();
  }
  run_actions(s, std::move(actions));
  update_advertising(s);
}

namespace {

std::size_t pdu_within_limits(std::uint64_t max_pdu) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(max_pdu, kMinPdu, kMaxPdu));
}

}  // namespace

void on_client_subscribed(ProximityState& s, ClientId client, std::uint64_t max_pdu) {
  if (std::ranges::any_of(s.clients, [client](const LinkClient& c) { return c.id == client; })) {
    client_left(s, client);
  }
  const std::size_t pdu = pdu_within_limits(max_pdu);
  s.clients.push_back(LinkClient{client, pdu});
  const std::int64_t now = now_ms(s);
  if (s.current_client) {
    prefer_verified_client(s, now);
  } else {
    pick_client(s, now);
  }
}

void on_client_gone(ProximityState& s, ClientId client) { client_left(s, client); }

void on_device_in_reach(ProximityState& s, ClientId client) {
  if (s.current_client == client) wake_greetings(s, now_ms(s), WakeBy::reach);
}

void on_indication_confirmed(ProximityState& s, ClientId client, Bytes data) {
  if (s.current_client != client) return;
  if (is_handshaking(s) && !s.hello_delivered_ms && !s.hello_last_chunk.empty() &&
      std::ranges::equal(s.hello_last_chunk, data)) {
    s.hello_delivered_ms = now_ms(s);
    return;
  }
  if (!s.pending_probe || s.pending_probe->delivered_ms || s.pending_probe->last_chunk.empty() ||
      !std::ranges::equal(s.pending_probe->last_chunk, data)) {
    return;
  }
  s.pending_probe->delivered_ms = now_ms(s);
}

void on_client_pdu_changed(ProximityState& s, ClientId client, std::uint64_t max_pdu) {
  const std::size_t pdu = pdu_within_limits(max_pdu);
  for (auto& c : s.clients) {
    if (c.id == client) c.max_pdu = pdu;
  }
  if (s.current_client == client && s.session_writer == client) s.max_pdu = pdu;
}

namespace {

OtherWriter& other_writer(ProximityState& s, ClientId client) {
  const auto it = std::ranges::find_if(s.other_writers,
                                       [client](const OtherWriter& w) { return w.id == client; });
  // Least recently written first, so that the one dropped when all are taken is never a device
  // in the middle of its message (the phone's hello, its handoff) but one that went quiet: devices
  // that each write one chunk and stop cannot push the phone's half-written message out.
  if (it != s.other_writers.end()) {
    std::rotate(it, std::next(it), s.other_writers.end());
    return s.other_writers.back();
  }
  if (s.other_writers.size() >= kMaxOtherWriters) s.other_writers.erase(s.other_writers.begin());
  s.other_writers.push_back(OtherWriter{client, {}, 0, 0, 0});
  return s.other_writers.back();
}

// The device is the phone from now on: its writes are the session's, and the session's messages
// are cut for its link. A listed client is made current (its platform indicates to it alone).
void take_as_writer(ProximityState& s, ClientId client, std::uint64_t max_pdu) {
  const auto listed =
      std::ranges::find_if(s.clients, [client](const LinkClient& c) { return c.id == client; });
  if (listed != s.clients.end()) {
    s.current_client = client;
    s.max_pdu = listed->max_pdu;
  } else {
    s.max_pdu = max_pdu != 0 ? pdu_within_limits(max_pdu) : kMinPdu;
  }
  s.session_writer = client;
  s.rx_buffer.reset();
}

// A device whose writes the session does not take proves itself the phone only by the message
// the session waits for: the handoff while the pairing waits for one (its size and type; what it
// holds is the pairing's to judge), a hello that verifies against the PC's hello, or, once the
// session has keys, a frame that opens under them at the counter expected next. The last is what
// takes the session back from a device that handed in the phone's own hello first (a relay, or
// one that kept the phone's write from arriving): the phone's next answer proves it again. Nothing
// else such a device writes, a failed hello or a frame that does not open included, touches the
// session or counts against anyone.
void offer_other_write(ProximityState& s, ClientId client, Bytes write, std::uint64_t max_pdu) {
  const bool wants_handoff = s.pending_pairing && !s.pending_pairing->code;
  const bool wants_hello = !s.pending_pairing && is_handshaking(s);
  const bool wants_frame = !s.pending_pairing && is_established(s);
  if (!wants_handoff && !wants_hello && !wants_frame) {
    std::erase_if(s.other_writers, [client](const OtherWriter& w) { return w.id == client; });
    return;
  }
  auto& writer = other_writer(s, client);
  const std::int64_t at = now_ms(s);
  if (writer.rx.buffered() == 0) {
    writer.began_ms = at;
    writer.longest_gap_ms = 0;
  } else {
    writer.longest_gap_ms =
        std::max(writer.longest_gap_ms, saturating_sub(at, writer.last_write_ms));
  }
  writer.last_write_ms = at;
  auto message = writer.rx.push(write);
  if (!message) return;
  const std::int64_t began = writer.began_ms, longest_gap = writer.longest_gap_ms;
  std::erase_if(s.other_writers, [client](const OtherWriter& w) { return w.id == client; });
  const std::int64_t now = now_ms(s);
  if (wants_handoff) {
    if (message->size() != kHandoffFrameSize || (*message)[0] != kPhoneHandoffType) return;
    take_as_writer(s, client, max_pdu);
    on_handoff_message(s, *message, now);
    return;
  }
  if (wants_frame) {
    if (!session_frame_opens(std::get<Established>(s.session).keys, *message)) return;
    take_as_writer(s, client, max_pdu);
    // Its reply is judged by when it began, as the session's device's is.
    s.rx_began_ms = began;
    s.rx_longest_gap_ms = longest_gap;
    route_message(s, *message, now);
    s.rx_began_ms.reset();
    return;
  }
  if (message->size() != kPhoneSessionHelloSize || (*message)[0] != kPhoneSessionHelloType) {
    return;
  }
  auto result = accept_session_hello(
      copy_handshake_state(std::get<Handshaking>(s.session).handshake), *message);
  if (!result) return;
  take_as_writer(s, client, max_pdu);
  establish_session(s, std::move(*result), now);
}

}  // namespace

void on_client_write(ProximityState& s, ClientId client, Bytes write, std::uint64_t max_pdu) {
  if (!s.current_client || std::holds_alternative<NoClient>(s.session)) return;
  // A write that ends a message the session could not take is no sign of the phone: in a quiet
  // spell nothing a device completes can be the phone's answer to anything.
  const bool ends_message = !write.empty() && write[0] == kChunkLast;
  if (s.session_writer != client) {
    offer_other_write(s, client, write, max_pdu);
    if (!ends_message) wake_greetings(s, now_ms(s), WakeBy::write);
    return;
  }
  if (max_pdu != 0 && s.current_client != client) s.max_pdu = pdu_within_limits(max_pdu);
  const std::int64_t at = now_ms(s);
  if (s.rx_buffer.buffered() == 0 || !s.rx_began_ms || !s.rx_partial_ms) {
    s.rx_began_ms = at;
    s.rx_longest_gap_ms = 0;
  } else {
    s.rx_longest_gap_ms = std::max(s.rx_longest_gap_ms, saturating_sub(at, *s.rx_partial_ms));
  }
  auto message = s.rx_buffer.push(write);
  if (message) {
    s.rx_buffer.reset();
    route_message(s, *message, now_ms(s));
    s.rx_began_ms.reset();
  } else if (s.rx_buffer.buffered() > 0) {
    s.rx_partial_ms = now_ms(s);
  } else {
    s.rx_began_ms.reset();  // discarded: the next chunk begins a message
  }
  // A device in reach wrote part of a message: it may be the phone. Woken only now, so that an
  // answer to a hello of before the quiet spell is never checked against the new one.
  if (!ends_message) wake_greetings(s, now_ms(s), WakeBy::write);
}

void on_session_event(ProximityState& s, SessionEventKind kind,
                      std::optional<std::int64_t> full_unlock_at_secs,
                      std::optional<std::uint32_t> unlock_limit_secs) {
  const std::int64_t now = now_ms(s);
  if (shell::is_locking_event(shell::SessionEvent{kind})) {
    s.session_locked = true;
    s.detector.note_session_locked();
    if (s.unlock_wish || s.pending_unlock) s.extension_unlock_wanted = false;
    s.unlock_wish.reset();
    s.pending_unlock.reset();
    if (s.keep_awake_applied) {
      s.hooks.keep_awake->set_keep_awake(false);
      s.keep_awake_applied = false;
    }
    return;
  }
  if (kind == SessionEventKind::kUnlock) {
    s.session_locked = false;
    if (s.keep_awake_requested && !s.keep_awake_applied) {
      s.hooks.keep_awake->set_keep_awake(true);
      s.keep_awake_applied = true;
    }
    forget_stale_locks(s);
    const bool wanted = unlock_wanted(s);
    const bool allowed = vault_unlock_recent(s.hooks.clock->unix_ms() / 1000, full_unlock_at_secs,
                                             unlock_limit_secs);
    auto actions = s.detector.take_unlock_action(now, wanted, allowed);
    if (has_request(actions)) {
      s.unlock_wish.reset();
      run_actions(s, std::move(actions));
    } else if (wanted && allowed && link_allowed(s)) {
      s.unlock_wish = UnlockWish{now, allowed};
    } else {
      s.unlock_wish.reset();
      s.extension_unlock_wanted = false;
    }
    return;
  }
  if (kind == SessionEventKind::kResume) {
    s.unlock_wish.reset();
    s.pending_unlock.reset();
    s.extension_unlock_wanted = false;
    run_actions(s, s.detector.on_resume());
    if (is_handshaking(s) || is_established(s)) restart_session(s, now);
  }
}

void on_tick(ProximityState& s, std::int64_t idle_ms) {
  const std::int64_t now = now_ms(s);
  if (s.pending_pairing && !s.pending_pairing->code &&
      saturating_sub(now, s.pending_pairing->attempt.started_ms) >= kPairingExpiryMs) {
    drop_pending_pairing(s.pending_pairing);
    s.pairing_end_reason = "expired";
    refresh_detector_enabled(s);
  }
  forget_stale_locks(s);
  update_advertising(s);
  pick_client(s, now);
  prefer_verified_client(s, now);
  if (s.current_client) {
    const std::int64_t t = saturating_sub(now, s.state_since_ms);
    if (std::holds_alternative<Idle>(s.session)) {
      if (!s.pending_pairing && link_allowed(s) && !greetings_held(s, now)) {
        s.quiet_until_ms.reset();
        start_session_handshake(s, now);
      } else if (s.pending_pairing && !s.pending_pairing->code && t >= kHandshakeWaitWithOthersMs &&
                 next_eligible_client(s, now)) {
        rotate_current_client(s);
        forget_current_client(s);
        pick_client(s, now);
      }
    } else if (is_handshaking(s)) {
      if (t >= kHandshakeWaitWithOthersMs && next_eligible_client(s, now)) {
        if (std::ranges::find(s.verified_clients, *s.current_client) == s.verified_clients.end()) {
          back_off(s, *s.current_client, now);
        }
        reset_session(s, now);
      } else if (hello_unanswered(s, now) &&
                 (!answer_arriving(s, now) || hello_answer_overdue(s, now)) &&
                 !next_eligible_client(s, now)) {
        // Read by a subscriber and not answered: the answer was lost, or the phone's app is busy
        // or restarting and will wait for a hello. Greeted again at once, then at the hello
        // budget's pace (a minute apart once its burst is spent) however long that lasts: a
        // device that confirms every hello and never answers costs no more than the budget, and
        // a phone app that recovers is served within about a minute. An answer still arriving
        // (any device's, as the phone may not have proved itself on this link) is waited for, up
        // to the longest a hello answer takes after the window, counted from the hello: no device's
        // writes stretch it, however often it ends a message and begins another. While another
        // client waits, the branch above decides instead, setting one that never proved itself
        // aside.
        reset_session(s, now);
      } else if (t > kHandshakeGiveUpAfterMs) {
        // A hello that nobody confirmed and nobody answered. Once, a new one at once (the
        // confirmation may have been lost); after that it reaches nobody: held back like a device
        // that left, unless another client waits.
        if (s.hello_delivered_ms) {
          // A confirmed one is judged by its own window from its confirmation (above), however
          // long the link took to carry it: on a slow link the phone's answer, five writes, may
          // only begin after this limit, and is read whole.
        } else if (next_eligible_client(s, now) || !s.unanswered_hello_retried) {
          if (!next_eligible_client(s, now)) s.unanswered_hello_retried = true;
          reset_session(s, now);
        } else {
          hold_greetings(s, now);
        }
      }
    }
  }
  run_actions(s, s.detector.update_idle(idle_ms));
  // During the PC's own re-key the phone was not silent: its new session's first probe decides,
  // within the re-key's bound whatever the phone writes. The phone's own answer to the re-key's
  // hello, still arriving at the bound, is read whole: a slow link's handshake may take longer than
  // the bound. A hello answer's time past the bound ends the wait whatever the session's device
  // writes (one that keeps beginning messages would otherwise hold it for ever); no other device's
  // writes stretch it at all.
  const bool hello_answer_arriving =
      is_handshaking(s) && own_answer_arriving(s, now) && !hello_answer_overdue(s, now);
  const auto grace_ends = [&](std::int64_t until) {
    return now > until &&
           (!hello_answer_arriving || now > saturating_add(until, kHelloAnswerArrivingMaxMs));
  };
  if (s.rekey_grace_until_ms && (grace_ends(*s.rekey_grace_until_ms) ||
                                 (probe_unanswered(s, now) && !answer_arriving(s, now)))) {
    s.rekey_grace_until_ms.reset();
  }
  if (!s.rekey_grace_until_ms) run_actions(s, s.detector.apply_away_rule(now));
  // A wish that no near reading used within its time is withdrawn, with the extension's chance.
  if (s.unlock_wish && saturating_sub(now, s.unlock_wish->at_ms) > kUnlockWishMaxAgeMs) {
    s.unlock_wish.reset();
    s.extension_unlock_wanted = false;
  }
  if (s.pending_unlock &&
      saturating_sub(now, s.pending_unlock->sent_ms) >= kPendingUnlockExpiryMs) {
    s.pending_unlock.reset();
    s.extension_unlock_wanted = false;
  }
  if (const auto* established = std::get_if<Established>(&s.session)) {
    // Nothing while part of an answer is arriving: a slow link's reply is read whole, however
    // late (stale, it only runs the away rule), rather than cut short by a hello it would then
    // miss or outdated by the next probe. A silence starts over at once the first two times, then
    // backed off: a phone that keeps its link and answers hellos but not probes would otherwise
    // get a new hello after every probe. Between start-overs the session goes on with its probes,
    // and the away rule decides.
    if (answer_arriving(s, now)) {
      // The reply completes, or stalls and stops counting as arriving.
    } else if (probe_unanswered(s, now) && silence_restart_due(s, now)) {
      if (s.silence_restarts < UINT32_MAX) ++s.silence_restarts;
      s.silence_restart_ms = now;
      restart_silent_session(s, now);
    } else if (saturating_sub(now, established->at_ms) >= kSessionLifetimeMs) {
      rekey_session(s, now);
    } else if (!s.last_probe_ms || saturating_sub(now, *s.last_probe_ms) >= kProbeIntervalMs) {
      if (!probe_awaited(s, now)) send_probe(s, now);
    }
  }
}

}  // namespace pelmoran::proximity

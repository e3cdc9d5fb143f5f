#include <algorithm>

#include "codec/uuid.hpp"
#include "proximity/saturating.hpp"
#include "proximity/state.hpp"

// The phone link: the subscribed clients, the one current client, the session run with it and
// the transport of every message towards it.
namespace pelmoran::proximity {
namespace {

bool is_verified(const ProximityState& s, ClientId client) {
  return std::ranges::find(s.verified_clients, client) != s.verified_clients.end();
}

void clear_session_requests(ProximityState& s) {
  s.pending_probe.reset();
  s.last_probe_ms.reset();
  s.pending_unlock.reset();
}

// Chunks are cut for the size the current client was listed with again (23 where it stands for
// every subscriber) until the session's device writes and so tells its link's: the link it wrote
// on before may have been replaced.
void forget_link_pdu(ProximityState& s) {
  const auto it = std::ranges::find_if(s.clients, [&](const LinkClient& c) {
    return s.current_client && c.id == *s.current_client;
  });
  s.max_pdu = it != s.clients.end() ? it->max_pdu : kMinPdu;
}

// Whether the hello budget allows one more hello now; spends it when it does.
bool spend_hello(ProximityState& s, std::int64_t now) {
  const std::int64_t tat = s.hello_budget_ms.value_or(now);
  if (saturating_sub(tat, now) > (kHelloBurst - 1) * kHelloIntervalMs) return false;
  s.hello_budget_ms = saturating_add(std::max(tat, now), kHelloIntervalMs);
  return true;
}

}  // namespace

bool link_allowed(const ProximityState& s) {
  return !s.pending_pairing && s.policies && s.policies->proximity && s.pairing &&
         s.hooks.ble_link->is_available() && s.bluetooth_on;
}

bool is_eligible(const ProximityState& s, ClientId client, std::int64_t now) {
  for (const auto& f : s.failure_limiters) {
    if (f.id == client && f.limiter.blocked_until && *f.limiter.blocked_until > now) return false;
  }
  for (const auto& b : s.backoffs) {
    if (b.id == client && b.until_ms > now) return false;
  }
  return true;
}

std::vector<std::uint8_t> send_message(ProximityState& s, Bytes message) {
  if (!s.current_client) return {};
  const auto chunks = split_message(message, s.max_pdu);
  if (!chunks || chunks->empty()) return {};
  for (const auto& chunk : *chunks) s.hooks.ble_link->indicate(*s.current_client, chunk);
  return chunks->back();
}

void send_probe(ProximityState& s, std::int64_t now) {
  // The re-key's first probe went unanswered and unconfirmed for a whole interval: the phone had
  // its chance, and the away rule counts again.
  if (s.pending_probe) s.rekey_grace_until_ms.reset();
  ++s.probe_seq;
  const codec::Uuid id = codec::new_uuid_v4(*s.random);
  s.pending_probe = PendingProbe{id.bytes, s.probe_seq, now, {}, std::nullopt};
  s.last_probe_ms = now;
  if (auto* established = std::get_if<Established>(&s.session)) {
    const auto frame = seal_session_message(established->keys, Probe{s.probe_seq, id.bytes});
    s.pending_probe->last_chunk = send_message(s, frame);
  }
}

void start_session_handshake(ProximityState& s, std::int64_t now) {
  if (!s.pairing || !s.current_client) return;
  s.rx_buffer.reset();
  // Over budget the session waits in `Idle`; the tick greets once the budget allows.
  if (!spend_hello(s, now)) {
    set_session_state(s, Idle{}, now);
    return;
  }
  const auto& p = *s.pairing;
  HandshakeState handshake = new_handshake_state(
      std::span<const std::uint8_t, 32>(p.s_pc.data(), 32), p.phone_pub, p.pairing_id, *s.random);
  const auto hello = build_pc_session_hello(handshake);
  s.in_reach_since_hello = false;
  // A hello that goes ends the quiet spell (a new subscription sends one at once): the spell stands
  // for "nothing sent since it began", which is what lets a late failure be ignored during one.
  s.quiet_until_ms.reset();
  s.wake_due_ms.reset();
  auto last_chunk = send_message(s, hello);
  set_session_state(s, Handshaking{std::move(handshake)}, now);
  s.hello_last_chunk = std::move(last_chunk);
}

void reset_session(ProximityState& s, std::int64_t now) {
  if (!s.current_client) return;
  clear_session_requests(s);
  set_session_state(s, Idle{}, now);
  s.rx_buffer.reset();
  forget_link_pdu(s);
  if (next_eligible_client(s, now)) {
    rotate_current_client(s);
    forget_current_client(s);
    pick_client(s, now);
  } else if (link_allowed(s)) {
    start_session_handshake(s, now);
  }
}

void restart_session(ProximityState& s, std::int64_t now) {
  if (auto* established = std::get_if<Established>(&s.session)) {
    const auto frame = seal_session_message(established->keys, Close{kPcCloseReason});
    send_message(s, frame);
  }
  clear_session_requests(s);
  set_session_state(s, Idle{}, now);
  if (link_allowed(s)) start_session_handshake(s, now);
}

void rekey_session(ProximityState& s, std::int64_t now) {
  restart_session(s, now);
  if (is_handshaking(s)) s.rekey_grace_until_ms = saturating_add(now, kRekeyGraceMaxMs);
}

namespace {

// A partial message whose latest chunk is recent; while the session waits for the phone's hello,
// one that began no longer ago than the phone's own answer could take, whoever writes it: a
// device that keeps writing parts never holds anything longer.
bool arriving(const ProximityState& s, std::int64_t now, std::int64_t began, std::int64_t latest) {
  const bool recent = now >= latest && saturating_sub(now, latest) <= kAnswerArrivingMs;
  const bool young = !is_handshaking(s) ||
                     (now >= began && saturating_sub(now, began) <= kHelloAnswerArrivingMaxMs);
  return recent && young;
}

}  // namespace

bool own_answer_arriving(const ProximityState& s, std::int64_t now) {
  return s.rx_buffer.buffered() > 0 && s.rx_partial_ms &&
         arriving(s, now, s.rx_began_ms.value_or(*s.rx_partial_ms), *s.rx_partial_ms);
}

bool answer_arriving(const ProximityState& s, std::int64_t now) {
  if (own_answer_arriving(s, now)) return true;
  return is_handshaking(s) && std::ranges::any_of(s.other_writers, [&](const OtherWriter& w) {
           return w.rx.buffered() > 0 && arriving(s, now, w.began_ms, w.last_write_ms);
         });
}

bool probe_awaited(const ProximityState& s, std::int64_t now) {
  if (!is_established(s) || !s.pending_probe) return false;
  const auto& probe = *s.pending_probe;
  if (!probe.delivered_ms) {
    return now >= probe.sent_ms && saturating_sub(now, probe.sent_ms) < 2 * kProbeIntervalMs;
  }
  return now >= *probe.delivered_ms &&
         saturating_sub(now, *probe.delivered_ms) <= kProbeAnswerWindowMs;
}

bool hello_unanswered(const ProximityState& s, std::int64_t now) {
  return is_handshaking(s) && s.hello_delivered_ms &&
         saturating_sub(now, *s.hello_delivered_ms) > kHelloAnswerWindowMs;
}

bool hello_answer_overdue(const ProximityState& s, std::int64_t now) {
  // Counted from the hello, never from a message's own first chunk: a device that ends every part
  // it wrote and begins another would otherwise keep something young arriving for ever.
  return is_handshaking(s) && s.hello_delivered_ms &&
         saturating_sub(now, *s.hello_delivered_ms) >
             kHelloAnswerWindowMs + kHelloAnswerArrivingMaxMs;
}

bool probe_unanswered(const ProximityState& s, std::int64_t now) {
  // Counted from the confirmation: on a slow link a probe may wait behind the messages before it
  // and take longer than the window to arrive, and a phone that answers it is not silent.
  return is_established(s) && s.pending_probe && s.pending_probe->delivered_ms &&
         saturating_sub(now, *s.pending_probe->delivered_ms) > kProbeAnswerWindowMs;
}

bool silence_restart_due(const ProximityState& s, std::int64_t now) {
  // The phone's LE link may be replaced again before it answered a probe on the one before: the
  // second start-over goes at once too, so that it is greeted on its newest link within seconds.
  if (s.silence_restarts < 2) return true;
  const std::uint32_t doublings = std::min<std::uint32_t>(s.silence_restarts - 2, 6);
  const std::int64_t wait =
      std::min(kSilenceRestartAgainMs << doublings, kSilenceRestartAgainMaxMs);
  // A clock that went back counts as the wait having passed: a phone is never held back by it.
  return now < s.silence_restart_ms || saturating_sub(now, s.silence_restart_ms) >= wait;
}

void restart_silent_session(ProximityState& s, std::int64_t now) {
  clear_session_requests(s);
  set_session_state(s, Idle{}, now);
  s.rx_buffer.reset();
  forget_link_pdu(s);
  if (link_allowed(s)) start_session_handshake(s, now);
}

void forget_current_client(ProximityState& s) {
  clear_session_requests(s);
  s.current_client.reset();
  s.session_writer.reset();
  s.other_writers.clear();
  set_session_state(s, NoClient{}, now_ms(s));
  s.rx_buffer.reset();
}

void pick_client(ProximityState& s, std::int64_t now) {
  if (s.current_client || s.clients.empty()) return;
  const LinkClient* chosen = nullptr;
  for (const auto& c : s.clients) {
    if (is_verified(s, c.id) && is_eligible(s, c.id, now)) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& c : s.clients) {
      if (is_eligible(s, c.id, now)) {
        chosen = &c;
        break;
      }
    }
  }
  if (chosen == nullptr) return;
  s.current_client = chosen->id;
  s.session_writer = chosen->id;
  s.max_pdu = chosen->max_pdu;
  s.rx_buffer.reset();
  clear_session_requests(s);
  set_session_state(s, Idle{}, now);
  if (link_allowed(s)) start_session_handshake(s, now);
}

std::optional<ClientId> next_eligible_client(const ProximityState& s, std::int64_t now) {
  for (const auto& c : s.clients) {
    if (s.current_client && c.id == *s.current_client) continue;
    if (is_eligible(s, c.id, now)) return c.id;
  }
  return std::nullopt;
}

void rotate_current_client(ProximityState& s) {
  if (!s.current_client) return;
  const ClientId id = *s.current_client;
  const auto it = std::ranges::find_if(s.clients, [id](const LinkClient& c) { return c.id == id; });
  if (it == s.clients.end()) return;
  std::rotate(it, it + 1, s.clients.end());
}

void client_left(ProximityState& s, ClientId client) {
  std::erase_if(s.clients, [client](const LinkClient& c) { return c.id == client; });
  std::erase_if(s.other_writers, [client](const OtherWriter& w) { return w.id == client; });
  const bool current = s.current_client == client;
  if (!current && s.session_writer != client) return;
  const std::int64_t now = now_ms(s);
  const bool had_session = is_handshaking(s) || is_established(s);
  if (current) {
    forget_current_client(s);
  } else {
    // The phone that proved itself left; the current client still stands for whoever else
    // subscribed, so the session starts over with it.
    clear_session_requests(s);
    set_session_state(s, Idle{}, now);
    s.rx_buffer.reset();
    s.session_writer = s.current_client;
    const auto it = std::ranges::find_if(
        s.clients, [&](const LinkClient& c) { return c.id == *s.current_client; });
    s.max_pdu = it != s.clients.end() ? it->max_pdu : kMinPdu;
  }
  if (s.pending_pairing && s.pending_pairing->code) {
    drop_pending_pairing(s.pending_pairing);
    s.pairing_end_reason = "link";
    refresh_detector_enabled(s);
  }
  if (had_session) run_actions(s, s.detector.check_away(now));
  if (current) {
    pick_client(s, now);
  } else if (!s.pending_pairing) {
    // The subscription it stood behind is still listed: the phone may be among its subscribers,
    // waiting for a probe that will never come (a relay or a device that copied its write took its
    // place). One hello goes at once, cut for the size the client was listed with; the quiet
    // spell starts only if it reaches nobody (see on_indication_failed).
    forget_link_pdu(s);
    if (link_allowed(s)) start_session_handshake(s, now);
  }
}

void hold_greetings(ProximityState& s, std::int64_t now) {
  if (!std::holds_alternative<NoClient>(s.session)) set_session_state(s, Idle{}, now);
  clear_session_requests(s);
  s.rx_buffer.reset();
  forget_link_pdu(s);
  const std::uint32_t doublings = std::min<std::uint32_t>(s.quiet_spells, 4);
  if (s.quiet_spells < UINT32_MAX) ++s.quiet_spells;
  s.quiet_until_ms = saturating_add(now, kQuietBaseMs << doublings);
  if (s.wake_due_ms) {
    s.quiet_until_ms = std::min(*s.quiet_until_ms, std::max(now, *s.wake_due_ms));
    s.wake_due_ms.reset();
  }
}

bool greetings_held(const ProximityState& s, std::int64_t now) {
  return s.quiet_until_ms && now < *s.quiet_until_ms;
}

void wake_greetings(ProximityState& s, std::int64_t now, WakeBy by) {
  if (!s.quiet_until_ms && s.in_reach_since_hello) return;
  // What wakes names nobody: at most once a minute, so that other devices coming and going or
  // writing cannot bring the hellos back at their own pace. One that comes sooner still ends the
  // spell, a minute after the last.
  auto& last = by == WakeBy::reach ? s.last_reach_wake_ms : s.last_write_wake_ms;
  if (last && now >= *last && saturating_sub(now, *last) < kWakeIntervalMs) {
    const std::int64_t due = saturating_add(*last, kWakeIntervalMs);
    s.wake_due_ms = s.wake_due_ms ? std::min(*s.wake_due_ms, due) : due;
    if (s.quiet_until_ms) s.quiet_until_ms = std::min(*s.quiet_until_ms, due);
    return;
  }
  last = now;
  s.in_reach_since_hello = true;
  if (!s.quiet_until_ms) return;
  s.quiet_until_ms.reset();
  if (s.current_client && std::holds_alternative<Idle>(s.session) && link_allowed(s)) {
    start_session_handshake(s, now);
  }
}

void phone_proved(ProximityState& s) {
  s.quiet_until_ms.reset();
  s.quiet_spells = 0;
  s.greeted_after_failure = false;
  s.unanswered_hello_retried = false;
  s.hello_budget_ms.reset();
}

void prefer_verified_client(ProximityState& s, std::int64_t now) {
  if (!s.current_client || !is_handshaking(s) || is_verified(s, *s.current_client)) return;
  const bool other = std::ranges::any_of(s.clients, [&](const LinkClient& c) {
    return c.id != *s.current_client && is_verified(s, c.id) && is_eligible(s, c.id, now);
  });
  if (!other) return;
  rotate_current_client(s);
  forget_current_client(s);
  pick_client(s, now);
}

}  // namespace pelmoran::proximity

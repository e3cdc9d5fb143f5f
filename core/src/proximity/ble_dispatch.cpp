#include "proximity/ble_dispatch.hpp"

#include <type_traits>

#include "proximity/events.hpp"

namespace pelmoran::proximity {

void on_indication_failed(ProximityState& s, ClientId client) {
  if (!s.current_client || *s.current_client != client) return;
  const std::int64_t now = now_ms(s);
  if (is_established(s)) {
    set_session_state(s, Idle{}, now);
    s.pending_probe.reset();
    s.last_probe_ms.reset();
    s.pending_unlock.reset();
    run_actions(s, s.detector.check_away(now));
  }
  // Nobody confirmed it: a hello sent at once would most likely reach nobody either. Another
  // client that waits is served instead, as after any failure.
  if (!s.pending_pairing && !next_eligible_client(s, now)) {
    // Nothing is sent during a quiet spell: this is an indication of before it (one in flight
    // when the phone's link ended fails up to 5 s later), and tells nothing the spell's start
    // did not. Neither a hello to nobody nor a longer spell.
    if (greetings_held(s, now)) return;
    // Unless the phone's device is still connected as far as the platform says (its link did not
    // end): its LE link may have dropped for a moment under a classic one and be back by now,
    // waiting for a hello that no signal would bring. Or unless a device came in reach after the
    // last hello left, which it then missed. One hello goes at once, cut for 23-byte PDUs; the
    // quiet spell starts when that one reaches nobody too.
    const bool phone_connected = s.session_writer != s.current_client && !s.greeted_after_failure;
    if (phone_connected || s.in_reach_since_hello) {
      if (phone_connected) s.greeted_after_failure = true;
      restart_silent_session(s, now);
      return;
    }
    hold_greetings(s, now);
    return;
  }
  reset_session(s, now);
}

void handle_ble_event(ProximityState& s, BleEvent event) {
  std::visit(
      [&s](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ClientSubscribed>) {
          on_client_subscribed(s, e.client, e.max_pdu);
        } else if constexpr (std::is_same_v<T, ClientPduChanged>) {
          on_client_pdu_changed(s, e.client, e.max_pdu);
        } else if constexpr (std::is_same_v<T, ClientGone>) {
          on_client_gone(s, e.client);
        } else if constexpr (std::is_same_v<T, Received>) {
          on_client_write(s, e.client, e.data, e.max_pdu);
        } else if constexpr (std::is_same_v<T, DeviceInReach>) {
          on_device_in_reach(s, e.client);
        } else if constexpr (std::is_same_v<T, IndicationConfirmed>) {
          on_indication_confirmed(s, e.client, e.data);
        } else if constexpr (std::is_same_v<T, IndicationFailed>) {
          on_indication_failed(s, e.client);
        } else if constexpr (std::is_same_v<T, RadioState>) {
          on_bluetooth_state(s, e.on);
        }
        // AdvertisingStatus changes nothing.
      },
      std::move(event));
}

}  // namespace pelmoran::proximity

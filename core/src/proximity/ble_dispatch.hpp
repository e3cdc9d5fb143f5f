#pragma once

#include "proximity/ble_events.hpp"
#include "proximity/state.hpp"

// What the phone-nearby thread does with each report of the Bluetooth LE worker, with the
// proximity lock held.
namespace pelmoran::proximity {

void handle_ble_event(ProximityState& s, BleEvent event);

// An indication to the current client failed: an established session ends (the detector may
// count the phone as away) and the session starts over, with this phone or the next one waiting.
void on_indication_failed(ProximityState& s, ClientId client);

}  // namespace pelmoran::proximity

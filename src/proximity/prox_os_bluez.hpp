#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "proximity/ble_events.hpp"
#include "proximity/hooks.hpp"

// The Bluetooth LE side of Phone nearby on BlueZ: the thread "pelmoran-ble" exports the phone
// service (one write and one indicate characteristic) and its advertisement on the system bus,
// registers them with the adapter's GattManager1 and LEAdvertisingManager1, watches the adapter's
// power and roles, and turns what BlueZ calls on those objects into `BleEvent`s.
//
// The worker is a loop over one inbox (prox_os_bluez_inbox.hpp). What the core is told of
// subscribers and writers is the ledger's (ble_client_ledger.hpp); the indications leave through
// the pump (indication_pump.hpp); the GATT application and the advertisement are exported and
// registered by prox_os_bluez_gatt.hpp and prox_os_bluez_advert.hpp, from the objects of
// prox_os_bluez_objects.hpp, through prox_os_bluez_calls.hpp; the bus, bluetoothd, the radio and
// the devices' links are watched by prox_os_bluez_radio.hpp over prox_os_bluez_adapter.hpp, and the
// links are kept by the ledger alone.
namespace pelmoran::ble {

inline constexpr std::chrono::milliseconds kIdleWait{5'000};
inline constexpr std::chrono::milliseconds kReadyWait{10'000};

// Posts one event into the phone-nearby thread's inbox; an event it cannot deliver is dropped.
using BleEventCallback = std::function<void(proximity::BleEvent)>;

// Starts the worker and waits for its ready signal (at most `ready_wait`), then returns the
// `BleLink` that drives it. Releasing the link shuts the worker down; nothing waits for its end.
// When the thread cannot be started the link is returned all the same and its commands go
// nowhere. `on_end` runs last on the worker thread, once the worker has let go of everything.
std::unique_ptr<proximity::BleLink> start_ble_worker(
    BleEventCallback post, std::chrono::milliseconds ready_wait = kReadyWait,
    std::function<void()> on_end = {});

}  // namespace pelmoran::ble

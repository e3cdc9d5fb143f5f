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
// BlueZ names no subscriber: it calls StartNotify once for each device that subscribes,
// StopNotify once the last one is gone, and indicates a change of Value to every subscribed
// device, calling Confirm once for each that confirmed, and cuts each indication to the
// receiving device's MTU. A write names its device and MTU. So a client is a subscription, and
// its device is the one whose write it took first: at most one client waits for its device at a
// time, and the first device without a client that writes becomes it, unless an earlier write of
// another device gave it its id; a device whose message no waiting client takes gets a client of
// its own. A bonded device keeps its subscription over a lost link and is its own client again
// when it is back. A device that neither subscribed nor wrote is never a client.
namespace pelmoran::ble {

inline constexpr std::string_view kServiceUuid = "3b9d41c2-8e57-4a1f-b6d0-5c2e91f7a843";
inline constexpr std::string_view kWriteCharacteristicUuid = "a74e0c19-d23b-4f85-9e61-0b8f3d5c2a76";
inline constexpr std::string_view kIndicateCharacteristicUuid =
    "6c1f8b3e-7a42-4d09-85b3-e2d94a0f1c58";

// The objects the worker exports while its service exists.
inline constexpr std::string_view kAppPath = "/org/pelmoran/desktop/ble";
inline constexpr std::string_view kServicePath = "/org/pelmoran/desktop/ble/service0";
inline constexpr std::string_view kWritePath = "/org/pelmoran/desktop/ble/service0/char0";
inline constexpr std::string_view kIndicatePath = "/org/pelmoran/desktop/ble/service0/char1";
inline constexpr std::string_view kAdvertisementPath = "/org/pelmoran/desktop/ble/advertisement0";

inline constexpr std::size_t kMaxQueuedIndications = 64;
inline constexpr std::chrono::milliseconds kIndicationTimeout{5'000};
inline constexpr std::chrono::milliseconds kInFlightPoll{10};
inline constexpr std::chrono::milliseconds kIdleWait{5'000};
inline constexpr std::chrono::milliseconds kReadyWait{10'000};
inline constexpr std::uint64_t kDefaultPdu = 23;
// bluetoothd cuts a new Value to 512 bytes before it indicates it, whatever the link's MTU.
inline constexpr std::uint64_t kLargestPdu = 512 + 3;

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

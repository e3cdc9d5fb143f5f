#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "proximity/hooks.hpp"

// What the Bluetooth LE worker reports to the phone-nearby thread, in the order it happened.
namespace pelmoran::proximity {

// A client that subscribed to the indicate characteristic; `max_pdu` is 23 when unknown.
struct ClientSubscribed {
  ClientId client = 0;
  std::uint64_t max_pdu = 23;
  friend bool operator==(const ClientSubscribed&, const ClientSubscribed&) = default;
};
// The client left, or the GATT service was taken down while it was listed; where the platform
// names no subscriber, also a device that wrote under its own id and whose link ended.
struct ClientGone {
  ClientId client = 0;
  friend bool operator==(const ClientGone&, const ClientGone&) = default;
};
// The client's device told its MTU after the client was listed (on BlueZ, each write tells it):
// its chunks are cut for `max_pdu` from now on.
struct ClientPduChanged {
  ClientId client = 0;
  std::uint64_t max_pdu = 23;
  friend bool operator==(const ClientPduChanged&, const ClientPduChanged&) = default;
};
// One write to the write characteristic, under the id of the client that wrote it: a listed
// client, or, where the platform names no subscriber, the writing device's own id (see
// `ClientGone`). `max_pdu` is the writer's link's when the platform tells it with each write, 0
// otherwise.
struct Received {
  std::vector<std::uint8_t> data;
  ClientId client = 0;
  std::uint64_t max_pdu = 0;
  friend bool operator==(const Received&, const Received&) = default;
};
// An indication to the client failed, timed out or found the queue full; the client's queued
// indications were discarded.
struct IndicationFailed {
  ClientId client = 0;
  friend bool operator==(const IndicationFailed&, const IndicationFailed&) = default;
};
// An indication to the client was confirmed. Reported only for the last chunk of a message, with
// its bytes, so that the core can tell which of its messages reached a subscriber.
struct IndicationConfirmed {
  ClientId client = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const IndicationConfirmed&, const IndicationConfirmed&) = default;
};
// BlueZ told of a device that may be the phone behind the listed client: a link came up, or a
// device subscribed while the client was listed already (it posts nothing more for either).
struct DeviceInReach {
  ClientId client = 0;
  friend bool operator==(const DeviceInReach&, const DeviceInReach&) = default;
};
// The adapter's radio went on or off.
struct RadioState {
  bool on = false;
  friend bool operator==(const RadioState&, const RadioState&) = default;
};
// The advertisement's state changed, or starting the service or its advertising failed.
struct AdvertisingStatus {
  std::string_view status;
  friend bool operator==(const AdvertisingStatus&, const AdvertisingStatus&) = default;
};

using BleEvent = std::variant<ClientSubscribed, ClientGone, Received, IndicationFailed, RadioState,
                              AdvertisingStatus, ClientPduChanged, IndicationConfirmed,
                              DeviceInReach>;

// Platform advertisement status values.
inline constexpr std::int32_t kAdvertisementCreated = 0;
inline constexpr std::int32_t kAdvertisementStopped = 1;
inline constexpr std::int32_t kAdvertisementStarted = 2;
inline constexpr std::int32_t kAdvertisementAborted = 3;
inline constexpr std::int32_t kAdvertisementStartedWithoutAllData = 4;
inline constexpr std::string_view kAdvertisingFailed = "failed";

// "created", "stopped", "started", "aborted", "started_without_all_data" for 0 to 4; "other" for
// anything else, negative values included.
std::string_view advertisement_status_name(std::int32_t status);

// The keys of one worker's client ids, drawn when the worker starts.
using ClientIdKeys = std::array<std::uint64_t, 2>;

// A client's id: SipHash-1-3 under `keys` over the device id's UTF-8 bytes followed by 0xFF.
ClientId hash_device_id(const ClientIdKeys& keys, std::string_view device_id);

// SipHash with `c` compression and `d` finalization rounds; 1-3 for client ids.
std::uint64_t siphash(const ClientIdKeys& keys, std::span<const std::uint8_t> data, int c, int d);

}  // namespace pelmoran::proximity

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proximity/ble_events.hpp"

// Which of BlueZ's subscriptions to the indicate characteristic the core knows as clients, from
// what bluetoothd tells an application: StartNotify once for each device that subscribes and
// StopNotify once the last subscription is gone, both naming no device; each write with its
// device and MTU; the devices' links and bonds. No D-Bus and no threads: the worker feeds it in
// the order BlueZ spoke and it posts the core's events.
//
// bluetoothd drops a device's subscription without a call when the device is not bonded and its
// link drops (unless that was the last one), and keeps a bonded device's over a lost link, so a
// subscription is known only by counting. The ledger keeps three kinds of client:
// - waiting: stands for subscriptions that no write has named yet; the core greets it, and the
//   first message of a device without a client takes it, unless the last device that wrote
//   without taking a client before the subscription came (a phone writes empty just before it
//   subscribes) is expected instead;
// - subscribed: a device that holds a subscription, named by taking the waiting client or by
//   being back in reach with a subscription that its bond kept;
// - writer-only: a device whose message found no waiting client it could take. BlueZ cannot tell
//   it from a phone whose subscription another device's write took, so it is served while it
//   stays connected and BlueZ notifies, and a bonded one is remembered as a holder when it leaves.
// A subscription that no write named may be held by any device connected when it came; each of
// those that leaves takes one such subscription along, so that no waiting client outlives the
// device that may have held it.
namespace pelmoran::ble {

inline constexpr std::uint64_t kDefaultPdu = 23;
// bluetoothd indicates at most 512 bytes of a value, whatever the link's MTU.
inline constexpr std::uint64_t kLargestPdu = 512 + 3;

class ClientLedger {
 public:
  enum class Kind { waiting, subscribed, writer_only };

  using Post = std::function<void(proximity::BleEvent)>;

  ClientLedger(proximity::ClientIdKeys keys, Post post);

  // The service went (or came anew): every client is gone, every subscription forgotten. The
  // devices stay known.
  void reset();

  // --- what BlueZ calls ---
  void notify_started();
  void notify_stopped();
  // A write to the write characteristic; the bytes go on as `Received` when a client takes them.
  void write(const std::string& device, std::optional<std::uint16_t> mtu,
             std::vector<std::uint8_t> data);

  // --- the devices of our adapter, as BlueZ lists them ---
  void device_changed(const std::string& device, bool connected, bool bonded);
  void device_removed(const std::string& device);
  // Every device is forgotten without a word, as when bluetoothd went away.
  void forget_devices();

  bool notifying() const { return notifying_; }
  bool listed(proximity::ClientId client) const;
  // The client that a device's writes reach.
  std::optional<proximity::ClientId> client_of_device(std::string_view device) const;

 private:
  struct Client {
    Kind kind = Kind::waiting;
    std::string device;  // empty while waiting
    proximity::ClientId id = 0;
    std::uint64_t max_pdu = kDefaultPdu;  // as the core was last told
  };
  struct Device {
    bool connected = false;
    bool bonded = false;
  };

  bool bonded(std::string_view device) const;
  Client* find_device_client(std::string_view device);
  Client* waiting();
  void add(Kind kind, std::string device, proximity::ClientId id, std::uint64_t max_pdu);
  void remove(proximity::ClientId id);
  void device_left(const std::string& device);
  void follow_mtu(Client& client, std::optional<std::uint16_t> mtu);
  proximity::ClientId new_id(std::string_view device);
  void settle();

  proximity::ClientIdKeys keys_;
  Post post_;
  std::map<std::string, Device, std::less<>> devices_;

  bool notifying_ = false;
  std::vector<Client> clients_;
  // Subscriptions that no device is named for; each came from a device in `candidates_`.
  std::size_t unnamed_ = 0;
  // Devices connected when an unnamed subscription came, that hold no named one since.
  std::set<std::string, std::less<>> candidates_;
  // The device expected to take the waiting client: the last one without a client that wrote and
  // took none before the waiting client's subscription came.
  std::string expected_;
  // Devices without a client that wrote and took none since the last StartNotify, oldest first.
  std::vector<std::string> lone_writers_;
  // Bonded devices whose client left with their link: BlueZ keeps their subscription.
  std::map<std::string, proximity::ClientId, std::less<>> away_;
  std::uint64_t serial_ = 0;
};

}  // namespace pelmoran::ble

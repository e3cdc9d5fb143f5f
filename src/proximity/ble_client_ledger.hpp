#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proximity/ble_events.hpp"

// What the core is told of BlueZ's subscribers and writers, from what bluetoothd 5.66 tells an
// application and nothing more. No D-Bus and no threads: the worker feeds it in the order BlueZ
// spoke and it posts the core's events.
//
// What bluetoothd tells (src/gatt-database.c unless named):
// - `StartNotify` for every device whose client configuration turns indications on
//   (ccc_write_cb, reached from gatt_ccc_write_cb only when the value changes); `StopNotify` only
//   when the count of those falls to zero (ccc_write_cb). A device that turns indications off
//   while another subscription remains, a device that is not bonded losing its link
//   (att_disconnected, clear_ccc_state), and a subscription kept under an address the device no
//   longer uses, dropped at the next value change (send_notification_to_device), end without a
//   call unless they were the last.
// - No device is named: the subscription is kept per device address (get_ccc_state by
//   get_dst_info), and a change of `Value` is indicated to every device whose subscription is on
//   and whose link is up (property_changed_cb, send_notification_to_devices), cut to 512 bytes and
//   then to that device's MTU less 3 (bt_gatt_server_send_indication in
//   src/shared/gatt-server.c).
// - A write names its device and its link's MTU (write_setup_cb's options); a device may write
//   whether or not it subscribed (chrc_write_cb).
// - Property signals are sent from an idle callback (process_changes in gdbus/object.c) and are
//   flushed before each method call (g_dbus_send_message_with_reply, g_dbus_flush): what
//   bluetoothd knew of a link reaches us before its next call. The kernel, though, may hand
//   bluetoothd a link's ATT traffic (a write, a subscription) before the link's connection event
//   (device_add_connection in src/device.c), so a write or a `StartNotify` can come before the
//   device's `Connected`; and a link that drops and comes back before the idle callback runs shows
//   as one `Connected` true.
//
// So the core gets one client standing for every subscriber, and each device's writes under an
// id of its own; the core takes a device as the phone by the message it proves (its handoff, a
// hello that verifies, a session frame that opens), never by who subscribed or wrote first. It is
// told of every link that comes up and every subscription while the client is listed
// (`DeviceInReach`): the phone may be back, and a hello held back while it was away goes at once.
namespace pelmoran::ble {

inline constexpr std::uint64_t kDefaultPdu = 23;
// bluetoothd indicates at most 512 bytes of a value, whatever the link's MTU.
inline constexpr std::uint64_t kLargestPdu = 512 + 3;

class ClientLedger {
 public:
  using Post = std::function<void(proximity::BleEvent)>;

  ClientLedger(proximity::ClientIdKeys keys, Post post);

  // The service went (or came anew): bluetoothd forgot every subscription to it, calling nothing.
  // The devices stay known.
  void reset();

  // --- what BlueZ calls ---
  void notify_started();
  void notify_stopped();
  // A write to the write characteristic, passed on as `Received` under the device's own id.
  void write(const std::string& device, std::optional<std::uint16_t> mtu,
             std::vector<std::uint8_t> data);

  // --- the devices of our adapter, as BlueZ lists them ---
  // A report that carried the device's `Connected`. True again for a link already reported means
  // that the link was replaced within one of bluetoothd's idle callbacks.
  void link_changed(const std::string& device, bool connected);
  void device_removed(const std::string& device);
  // Every device is forgotten, as when bluetoothd went away.
  void forget_devices();

  bool notifying() const { return notifying_; }
  // Whether indications to `client` go out: the subscribers' client while it is listed.
  bool listed(proximity::ClientId client) const;
  proximity::ClientId subscribers_client() const { return subscribers_id_; }
  // The id under which the device's writes reached the core on its present link.
  std::optional<proximity::ClientId> client_of_device(std::string_view device) const;

 private:
  struct Device {
    // In reach: its link was reported, or it wrote over a link not reported yet.
    bool connected = false;
    // The present link's `Connected` came; implies `connected`.
    bool reported = false;
    // Wrote on its present link while BlueZ notified; implies `connected` and `notifying_`. Its
    // id's `ClientGone` is posted exactly when this turns false.
    bool wrote = false;
  };

  void end_writer(const std::string& path, Device& d);
  void end_all_writers();
  // Lists or drops the subscribers' client to match its invariant.
  void settle();

  proximity::ClientIdKeys keys_;
  Post post_;
  std::map<std::string, Device, std::less<>> devices_;
  // BlueZ called `StartNotify` since its last `StopNotify` and the service's last registration:
  // some device's subscription may be on.
  bool notifying_ = false;
  // Listed exactly while `notifying_` and some device is connected: any connected device may hold
  // a subscription (BlueZ does not say which), and none out of reach can read an indication.
  bool subscribers_listed_ = false;
  proximity::ClientId subscribers_id_ = 0;
};

}  // namespace pelmoran::ble

#include "proximity/ble_client_ledger.hpp"

#include <algorithm>
#include <utility>

namespace pelmoran::ble {

using proximity::ClientId;

namespace {

// Not a D-Bus object path, so no device's id can be the same.
constexpr std::string_view kSubscribersName = "subscribers";

}  // namespace

ClientLedger::ClientLedger(proximity::ClientIdKeys keys, Post post)
    : keys_(keys),
      post_(std::move(post)),
      subscribers_id_(proximity::hash_device_id(keys_, kSubscribersName)) {}

// The subscribers' client goes before the writers, so that the core, having no client left, greets
// nobody on the way.
void ClientLedger::reset() {
  notifying_ = false;
  settle();
  end_all_writers();
}

void ClientLedger::notify_started() {
  const bool listed_before = subscribers_listed_;
  notifying_ = true;
  settle();
  // A device subscribed: it may be the phone, even when the client was listed already.
  if (listed_before) post_(proximity::DeviceInReach{subscribers_id_});
}

// The last subscription went (ccc_write_cb): nobody reads an indication, and no write is answered
// to anyone until a device subscribes again.
void ClientLedger::notify_stopped() { reset(); }

void ClientLedger::write(const std::string& device, std::optional<std::uint16_t> mtu,
                         std::vector<std::uint8_t> data) {
  Device& d = devices_[device];
  // The write came over a link whose connection event bluetoothd had not handled yet (the
  // kernel's order): the device is in reach all the same.
  d.connected = true;
  settle();
  // Without a subscription no answer could reach anyone.
  if (!notifying_) return;
  d.wrote = true;
  const std::uint64_t pdu = mtu ? std::min<std::uint64_t>(*mtu, kLargestPdu) : 0;
  post_(proximity::Received{std::move(data), proximity::hash_device_id(keys_, device), pdu});
}

void ClientLedger::link_changed(const std::string& device, bool connected) {
  Device& d = devices_[device];
  // The link that the device wrote on ended, or was replaced by one whose MTU and subscription
  // start anew (a non-bonded device's subscription went with the old link: att_disconnected).
  const bool link_ended = d.connected && (!connected || d.reported);
  const bool listed_before = subscribers_listed_;
  d.connected = d.reported = connected;
  settle();
  if (link_ended) end_writer(device, d);
  // A link came up: the device may be the phone, back with a subscription its bond kept. Told
  // after the old link's end, so that the core greets the new one.
  if (connected && listed_before && subscribers_listed_) {
    post_(proximity::DeviceInReach{subscribers_id_});
  }
}

void ClientLedger::device_removed(const std::string& device) {
  const auto it = devices_.find(device);
  if (it == devices_.end()) return;
  it->second.connected = false;
  settle();
  end_writer(it->first, it->second);
  devices_.erase(it);
}

void ClientLedger::forget_devices() {
  for (auto& [path, d] : devices_) d.connected = false;
  settle();
  end_all_writers();
  devices_.clear();
}

bool ClientLedger::listed(ClientId client) const {
  return subscribers_listed_ && client == subscribers_id_;
}

std::optional<ClientId> ClientLedger::client_of_device(std::string_view device) const {
  const auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.wrote) return std::nullopt;
  return proximity::hash_device_id(keys_, device);
}

void ClientLedger::end_writer(const std::string& path, Device& d) {
  if (!std::exchange(d.wrote, false)) return;
  post_(proximity::ClientGone{proximity::hash_device_id(keys_, path)});
}

void ClientLedger::end_all_writers() {
  for (auto& [path, d] : devices_) end_writer(path, d);
}

void ClientLedger::settle() {
  const bool wanted =
      notifying_ && std::ranges::any_of(devices_, [](const auto& d) { return d.second.connected; });
  if (wanted == subscribers_listed_) return;
  subscribers_listed_ = wanted;
  // Every subscriber gets each indication cut to its own MTU; until a device proves itself the
  // phone, the core cuts for the smallest.
  if (wanted) {
    post_(proximity::ClientSubscribed{subscribers_id_, kDefaultPdu});
  } else {
    post_(proximity::ClientGone{subscribers_id_});
  }
}

}  // namespace pelmoran::ble

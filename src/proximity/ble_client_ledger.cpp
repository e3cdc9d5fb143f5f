#include "proximity/ble_client_ledger.hpp"

#include <algorithm>
#include <utility>

namespace pelmoran::ble {

using proximity::ClientId;

namespace {

std::uint64_t pdu_of(std::optional<std::uint16_t> mtu) {
  return std::min<std::uint64_t>(mtu.value_or(kDefaultPdu), kLargestPdu);
}

}  // namespace

ClientLedger::ClientLedger(proximity::ClientIdKeys keys, Post post)
    : keys_(keys), post_(std::move(post)) {}

void ClientLedger::reset() {
  notifying_ = false;
  unnamed_ = 0;
  candidates_.clear();
  expected_.clear();
  lone_writers_.clear();
  away_.clear();
  for (const auto& c : std::exchange(clients_, {})) post_(proximity::ClientGone{c.id});
}

void ClientLedger::notify_started() {
  // A new subscription comes from a device that is connected and holds none yet.
  if (waiting() == nullptr) {
    expected_ = lone_writers_.empty() ? std::string() : lone_writers_.back();
  }
  lone_writers_.clear();
  notifying_ = true;
  ++unnamed_;
  for (const auto& [path, d] : devices_) {
    const Client* c = find_device_client(path);
    if (d.connected && (c == nullptr || c->kind == Kind::writer_only)) candidates_.insert(path);
  }
  settle();
}

void ClientLedger::notify_stopped() { reset(); }

void ClientLedger::write(const std::string& device, std::optional<std::uint16_t> mtu,
                         std::vector<std::uint8_t> data) {
  if (Client* c = find_device_client(device)) {
    follow_mtu(*c, mtu);
    post_(proximity::Received{std::move(data), c->id});
    return;
  }
  // A phone's message is never empty (an empty one is 01 00 00): an empty write, which a phone
  // makes just before it subscribes, tells which device subscribes next but takes no client; so
  // does any write that finds no subscription.
  std::erase(lone_writers_, device);
  if (data.empty() || !notifying_) {
    lone_writers_.push_back(device);
    return;
  }
  if (Client* w = waiting(); w != nullptr && (expected_.empty() || expected_ == device)) {
    w->kind = Kind::subscribed;
    w->device = device;
    --unnamed_;
    candidates_.erase(device);
    expected_.clear();
    follow_mtu(*w, mtu);
    post_(proximity::Received{std::move(data), w->id});
  } else {
    add(Kind::writer_only, device, new_id(device), pdu_of(mtu));
    post_(proximity::Received{std::move(data), clients_.back().id});
  }
  settle();
}

void ClientLedger::device_changed(const std::string& device, bool connected, bool bonded) {
  Device& d = devices_[device];
  const bool was_connected = std::exchange(d.connected, connected);
  d.bonded = bonded;
  if (was_connected && !connected) {
    device_left(device);
  } else if (!was_connected && connected) {
    // Back in reach with the subscription its bond kept: its own client again, under its id. Its
    // MTU is negotiated anew on each link, so chunks are cut for the smallest until it writes.
    if (const auto it = away_.find(device); it != away_.end() && bonded) {
      const ClientId kept = it->second;
      away_.erase(it);
      if (Client* c = find_device_client(device)) {
        // Its write came before the link's signal (bluetoothd sends that from an idle callback)
        // and made it a client already: that one holds the kept subscription, and no second one
        // is listed for the device.
        c->kind = Kind::subscribed;
        return;
      }
      add(Kind::subscribed, device, listed(kept) ? new_id(device) : kept, kDefaultPdu);
      settle();
    }
  }
}

void ClientLedger::device_removed(const std::string& device) {
  const auto it = devices_.find(device);
  if (it == devices_.end()) return;
  if (it->second.connected) device_left(device);
  devices_.erase(device);
  // A device that left BlueZ's list took its subscription along.
  away_.erase(device);
  candidates_.erase(device);
  settle();
}

void ClientLedger::forget_devices() { devices_.clear(); }

bool ClientLedger::listed(ClientId client) const {
  return std::ranges::any_of(clients_, [&](const Client& c) { return c.id == client; });
}

std::optional<ClientId> ClientLedger::client_of_device(std::string_view device) const {
  for (const auto& c : clients_) {
    if (c.kind != Kind::waiting && c.device == device) return c.id;
  }
  return std::nullopt;
}

bool ClientLedger::bonded(std::string_view device) const {
  const auto it = devices_.find(device);
  return it != devices_.end() && it->second.bonded;
}

ClientLedger::Client* ClientLedger::find_device_client(std::string_view device) {
  const auto it = std::ranges::find_if(
      clients_, [&](const Client& c) { return c.kind != Kind::waiting && c.device == device; });
  return it == clients_.end() ? nullptr : &*it;
}

ClientLedger::Client* ClientLedger::waiting() {
  const auto it =
      std::ranges::find_if(clients_, [](const Client& c) { return c.kind == Kind::waiting; });
  return it == clients_.end() ? nullptr : &*it;
}

void ClientLedger::add(Kind kind, std::string device, ClientId id, std::uint64_t max_pdu) {
  clients_.push_back({kind, std::move(device), id, max_pdu});
  post_(proximity::ClientSubscribed{id, max_pdu});
}

void ClientLedger::remove(ClientId id) {
  std::erase_if(clients_, [&](const Client& c) { return c.id == id; });
  post_(proximity::ClientGone{id});
}

void ClientLedger::device_left(const std::string& device) {
  std::erase(lone_writers_, device);
  const bool bond = bonded(device);
  const bool candidate = candidates_.erase(device) > 0;
  if (const Client* c = find_device_client(device)) {
    const ClientId id = c->id;
    // A writer-only device may have held an unnamed subscription: it takes one along, kept when
    // it is bonded. A subscribed one's goes with it, or waits for it when it is bonded.
    if (c->kind == Kind::writer_only && candidate && unnamed_ > 0) --unnamed_;
    remove(id);
    if (bond) away_[device] = id;
  } else if (Client* w = waiting(); w != nullptr && !expected_.empty() && expected_ == device) {
    // The waiting client waited for this device: the subscription is taken for its own.
    const ClientId id = w->id;
    expected_.clear();
    if (unnamed_ > 0) --unnamed_;
    remove(id);
    if (bond) away_[device] = id;
  } else if (candidate && unnamed_ > 0) {
    // It may have held an unnamed subscription: BlueZ forgot it with the link, or keeps it for a
    // device away. Either way no device in reach is known to hold it any more.
    --unnamed_;
  }
  settle();
}

void ClientLedger::follow_mtu(Client& client, std::optional<std::uint16_t> mtu) {
  if (!mtu || pdu_of(mtu) == client.max_pdu) return;
  client.max_pdu = pdu_of(mtu);
  post_(proximity::ClientPduChanged{client.id, client.max_pdu});
}

ClientId ClientLedger::new_id(std::string_view device) {
  if (!device.empty()) {
    const ClientId id = proximity::hash_device_id(keys_, device);
    if (!listed(id)) return id;
  }
  for (;;) {
    const ClientId id =
        proximity::hash_device_id(keys_, "subscription " + std::to_string(++serial_));
    if (!listed(id)) return id;
  }
}

void ClientLedger::settle() {
  const bool wanted = notifying_ && unnamed_ > 0;
  Client* w = waiting();
  if (wanted && w == nullptr) {
    add(Kind::waiting, {}, new_id(expected_), kDefaultPdu);
  } else if (!wanted && w != nullptr) {
    remove(w->id);
  }
}

}  // namespace pelmoran::ble

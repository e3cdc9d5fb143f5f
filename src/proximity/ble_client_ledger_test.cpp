#include "proximity/ble_client_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace pelmoran::ble {
namespace {

using proximity::BleEvent;
using proximity::ClientGone;
using proximity::ClientId;
using proximity::ClientPduChanged;
using proximity::ClientSubscribed;
using proximity::Received;

// What a device does with our service. A phone writes empty just before it subscribes (or not at
// all) and writes messages only while it is subscribed, as it must to read the answers; a stranger
// writes anything and never subscribes or bonds; a bystander (a keyboard, a headset) only comes
// and goes, bonded or not.
enum class Role { phone, stranger, bystander };

struct ModelDevice {
  std::string path;
  Role role = Role::bystander;
  bool present = false;  // in BlueZ's list
  bool connected = false;
  bool bonded = false;
  bool subscribed = false;  // its client configuration enables indications
  std::uint16_t mtu = 23;
  bool wrote_message = false;     // a non-empty write on this link
  bool wrote_subscribed = false;  // a non-empty write since its subscription began
};

enum class Act {
  connect,
  leave,
  subscribe,
  write_empty,
  write_message,
  exchange_mtu,
  bond,
  remove,
  reregister
};

struct Step {
  Act act;
  int device = 0;
  // subscribe: write empty first; leave: bluetoothd's StopNotify comes before the link's signal;
  // connect: a phone whose bond kept its subscription writes before the link's signal comes.
  bool flag = false;
  std::uint16_t mtu = 23;
};

const char* act_name(Act a) {
  switch (a) {
    case Act::connect:
      return "connect";
    case Act::leave:
      return "leave";
    case Act::subscribe:
      return "subscribe";
    case Act::write_empty:
      return "write-empty";
    case Act::write_message:
      return "write-message";
    case Act::exchange_mtu:
      return "mtu";
    case Act::bond:
      return "bond";
    case Act::remove:
      return "remove";
    case Act::reregister:
      return "reregister";
  }
  return "?";
}

// bluetoothd as the rules of tests/ble/bluez_gatt.py follow it (src/gatt-database.c,
// src/shared/gatt-server.c): StartNotify for each device whose subscription begins, StopNotify
// when the last one ends; a device's subscription ends with its link unless it is bonded, and
// with the device's removal; a Value goes to every connected subscribed device, cut to 512 bytes
// and to the device's MTU less 3. The ledger is fed what bluetoothd tells, and the core's view is
// rebuilt from the ledger's events.
class World {
 public:
  explicit World(std::vector<ModelDevice> devices)
      : devices_(std::move(devices)),
        ledger_({0x1234, 0x5678}, [this](BleEvent e) { events_.push_back(std::move(e)); }) {}

  // Runs one step; false (with the reason in `fault`) when it breaks the mapping's promises.
  bool run(const Step& s) {
    log_ << act_name(s.act) << ' ' << s.device << (s.flag ? "+" : "") << ' ' << s.mtu << "; ";
    events_.clear();
    ModelDevice& d = devices_[s.device];
    std::optional<std::vector<std::uint8_t>> written;
    switch (s.act) {
      case Act::connect:
        if (d.connected) return true;
        d.present = d.connected = true;
        d.mtu = 23;
        d.wrote_message = false;
        if (s.flag && d.role == Role::phone && d.subscribed) {
          // bluetoothd sends the link's signal from an idle callback, a write at once.
          written = std::vector<std::uint8_t>{1, 0, 0};
          d.wrote_message = d.wrote_subscribed = true;
          ledger_.write(d.path, d.mtu, *written);
          if (!core_follows()) return false;
          if (!check_delivery(d, *written)) return false;
          written.reset();
          events_.clear();
        }
        ledger_.device_changed(d.path, true, d.bonded);
        break;
      case Act::leave:
        if (!d.connected) return true;
        d.connected = false;
        leave(d, s.flag);
        break;
      case Act::subscribe:
        if (!d.connected || d.role != Role::phone) return true;
        if (s.flag) ledger_.write(d.path, d.mtu, {});
        // The same value again is answered without a call.
        if (!d.subscribed) {
          d.subscribed = true;
          ledger_.notify_started();
        }
        break;
      case Act::write_empty:
      case Act::write_message:
        if (!d.connected || d.role == Role::bystander) return true;
        if (d.role == Role::phone && !d.subscribed) return true;
        written = s.act == Act::write_empty ? std::vector<std::uint8_t>{}
                                            : std::vector<std::uint8_t>{1, 0, 0};
        if (!written->empty()) d.wrote_message = d.wrote_subscribed = d.subscribed;
        if (!written->empty()) d.wrote_message = true;
        ledger_.write(d.path, d.mtu, *written);
        break;
      case Act::exchange_mtu:
        // ATT exchanges the MTU at most once on a link.
        if (d.connected && d.mtu == 23) d.mtu = s.mtu;
        break;
      case Act::bond:
        if (!d.connected || d.role == Role::stranger || d.bonded) return true;
        d.bonded = true;
        ledger_.device_changed(d.path, true, true);
        break;
      case Act::remove:
        if (!d.present) return true;
        if (d.connected) {
          d.connected = false;
          leave(d, s.flag);
        }
        d.present = false;
        d.bonded = false;
        end_subscription(d, s.flag);
        ledger_.device_removed(d.path);
        if (!s.flag) flush_stop();
        break;
      case Act::reregister:
        // The service is taken down and registered anew: bluetoothd forgets every subscription
        // to it, and calls nothing.
        for (auto& m : devices_) m.subscribed = m.wrote_subscribed = false;
        ledger_.reset();
        break;
    }
    if (!core_follows()) return false;
    if (written && !check_delivery(d, *written)) return false;
    return check();
  }

  std::string fault;
  std::string log() const { return log_.str(); }
  const ClientLedger& ledger() const { return ledger_; }
  const std::map<ClientId, std::uint64_t>& core_clients() const { return core_; }
  std::vector<BleEvent> events_;

 private:
  void leave(ModelDevice& d, bool stop_first) {
    if (!d.bonded) end_subscription(d, stop_first);
    ledger_.device_changed(d.path, false, d.bonded);
    flush_stop();
  }
  void end_subscription(ModelDevice& d, bool stop_first) {
    if (!d.subscribed) return;
    d.subscribed = d.wrote_subscribed = false;
    if (std::ranges::any_of(devices_, [](const ModelDevice& m) { return m.subscribed; })) return;
    if (stop_first) {
      ledger_.notify_stopped();
    } else {
      stop_owed_ = true;
    }
  }
  void flush_stop() {
    if (std::exchange(stop_owed_, false)) ledger_.notify_stopped();
  }

  // The core's list of clients, from the events alone; each event must make sense to it.
  bool core_follows() {
    for (const auto& e : events_) {
      if (const auto* s = std::get_if<ClientSubscribed>(&e)) {
        if (!core_.emplace(s->client, s->max_pdu).second) return fail("subscribed twice");
      } else if (const auto* g = std::get_if<ClientGone>(&e)) {
        if (core_.erase(g->client) == 0) return fail("gone while not listed");
      } else if (const auto* p = std::get_if<ClientPduChanged>(&e)) {
        if (!core_.contains(p->client)) return fail("PDU of a client not listed");
        core_[p->client] = p->max_pdu;
      } else if (const auto* r = std::get_if<Received>(&e)) {
        if (!core_.contains(r->client)) return fail("received for a client not listed");
      }
    }
    for (const auto& [id, pdu] : core_) {
      if (!ledger_.listed(id)) return fail("the core lists a client the ledger does not");
    }
    return true;
  }

  // A write reaches the client of the writer's own: one device's writes never arrive as
  // another's.
  bool check_delivery(const ModelDevice& d, const std::vector<std::uint8_t>& data) {
    const Received* r = nullptr;
    for (const auto& e : events_) {
      if (const auto* x = std::get_if<Received>(&e)) r = x;
    }
    if (r == nullptr) {
      if (d.subscribed && d.wrote_subscribed) {
        return fail("a subscribed device's write was dropped");
      }
      return true;
    }
    if (r->data != data) return fail("received other bytes");
    const auto [it, added] = owner_.emplace(r->client, d.path);
    if (!added && it->second != d.path) return fail("two devices' writes reach one client");
    return true;
  }

  bool check() {
    const bool served = std::ranges::any_of(
        devices_, [](const ModelDevice& m) { return m.connected && m.subscribed; });
    for (const auto& m : devices_) {
      const auto own = ledger_.client_of_device(m.path);
      // A subscribed device in reach that wrote since it subscribed, on this link or before its
      // bond kept the subscription over a lost one, is a client of its own, which the core lists
      // and whose indications BlueZ passes on to it.
      if (m.connected && m.subscribed && m.wrote_subscribed &&
          (!own || !core_.contains(*own) || !ledger_.notifying())) {
        return fail(m.path + " is subscribed and wrote, yet has no client of its own");
      }
      // Its chunks fit its own link.
      if (own && core_.contains(*own) && core_.at(*own) > std::min<std::uint64_t>(m.mtu, 515)) {
        return fail(m.path + "'s chunks exceed its MTU");
      }
    }
    for (const auto& [id, pdu] : core_) {
      if (pdu > kLargestPdu) return fail("chunks above 512 bytes");
      if (served) continue;
      // No device in reach is subscribed: no client is served, except the own client of a device
      // that writes messages without subscribing, which BlueZ gives no way to tell from a phone.
      const auto stranger = std::ranges::find_if(devices_, [&](const ModelDevice& m) {
        return m.role == Role::stranger && m.connected && m.wrote_message &&
               ledger_.client_of_device(m.path) == id;
      });
      if (stranger == devices_.end()) return fail("a client is served with nobody subscribed");
    }
    return true;
  }

  bool fail(std::string why) {
    fault = std::move(why);
    return false;
  }

  std::vector<ModelDevice> devices_;
  ClientLedger ledger_;
  std::map<ClientId, std::uint64_t> core_;
  std::map<ClientId, std::string> owner_;
  bool stop_owed_ = false;
  std::ostringstream log_;
};

ModelDevice device(int n, Role role, bool bonded = false, bool connected = false) {
  ModelDevice d;
  d.path = "/org/bluez/hci0/dev_" + std::to_string(n);
  d.role = role;
  d.bonded = bonded;
  // Rows and sequences connect every device with their first steps.
  static_cast<void>(connected);
  return d;
}

TEST(ClientLedgerModel, RandomSequencesKeepEveryPromise) {
  constexpr int kSequences = 4000;
  constexpr int kSteps = 60;
  const std::uint16_t mtus[] = {23, 64, 185, 247, 517};
  for (int seq = 0; seq < kSequences; ++seq) {
    const auto seed = static_cast<std::uint32_t>(0x5eed0000 + seq);
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::vector<ModelDevice> devices;
    const int count = 2 + pick(4);
    for (int i = 0; i < count; ++i) {
      const Role role = i == 0 ? Role::phone : static_cast<Role>(pick(3));
      devices.push_back(device(i, role, role != Role::stranger && pick(2) == 0));
    }
    World world(devices);
    for (int i = 0; i < count; ++i) world.run({Act::connect, i});
    for (int step = 0; step < kSteps; ++step) {
      const auto act = pick(50) == 0 ? Act::reregister : static_cast<Act>(pick(8));
      const Step s{act, pick(count), pick(2) == 0, mtus[pick(5)]};
      ASSERT_TRUE(world.run(s)) << "seed " << seed << ", step " << step << ": " << world.fault
                                << "\n"
                                << world.log();
    }
  }
}

// Reviewed orders of events, each a row: the devices, the steps, and which device must be a
// client at the end (-1: none), with its id the one it had after `id_step` (-1: any id).
struct Row {
  const char* name;
  std::vector<ModelDevice> devices;
  std::vector<Step> steps;
  int client_at_end = -1;
  int id_step = -1;
};

TEST(ClientLedgerModel, ReviewedOrdersOfEvents) {
  constexpr int kPhone = 0, kOther = 1;
  const auto three = [](bool phone_bonded, Role other = Role::stranger) {
    return std::vector<ModelDevice>{device(0, Role::phone, phone_bonded, true),
                                    device(1, other, false, true),
                                    device(2, Role::bystander, false, true)};
  };
  const Row rows[] = {
      {"a stranger takes the waiting client after the phone subscribed, then leaves",
       three(false),
       {{Act::subscribe, kPhone},
        {Act::write_message, kOther},
        {Act::write_message, kPhone},
        {Act::leave, kOther},
        {Act::write_message, kPhone}},
       kPhone,
       2},
      {"the same with a bonded phone that leaves and returns before the stranger leaves",
       three(true),
       {{Act::subscribe, kPhone},
        {Act::write_message, kOther},
        {Act::write_message, kPhone},
        {Act::leave, kPhone},
        {Act::connect, kPhone},
        {Act::leave, kOther},
        {Act::write_message, kPhone}},
       kPhone},
      {"X writes empty and never subscribes; the bonded phone leaves first, then X; it returns",
       three(true),
       {{Act::write_empty, kOther},
        {Act::subscribe, kPhone},
        {Act::write_message, kPhone},
        {Act::leave, kPhone},
        {Act::leave, kOther},
        {Act::connect, kPhone},
        {Act::subscribe, kPhone, true},
        {Act::write_message, kPhone}},
       kPhone,
       2},
      {"X writes empty and never subscribes; X leaves first, then the phone; it returns",
       three(true),
       {{Act::write_empty, kOther},
        {Act::subscribe, kPhone},
        {Act::write_message, kPhone},
        {Act::leave, kOther},
        {Act::leave, kPhone},
        {Act::connect, kPhone},
        {Act::write_message, kPhone}},
       kPhone,
       2},
      {"pairing: the phone's handoff and the confirmation with another device writing around",
       three(false),
       {{Act::subscribe, kPhone, true},
        {Act::write_message, kOther},
        {Act::write_message, kPhone},
        {Act::write_empty, kOther},
        {Act::bond, kPhone},
        {Act::write_message, kOther},
        {Act::write_message, kPhone},
        {Act::leave, kOther},
        {Act::write_message, kPhone}},
       kPhone},
      {"a phone that only subscribed leaves bonded while a keyboard stays: no client waits on",
       three(true, Role::bystander),
       {{Act::subscribe, kPhone}, {Act::leave, kPhone}},
       -1},
      {"a bonded phone away holds the only subscription: a stranger's message is its own client",
       three(true),
       {{Act::subscribe, kPhone, true},
        {Act::write_message, kPhone},
        {Act::leave, kPhone},
        {Act::write_message, kOther},
        {Act::connect, kPhone}},
       kPhone,
       1},
      {"a bonded phone back in reach writes before its link's signal, then leaves again",
       three(true),
       {{Act::subscribe, kPhone, true},
        {Act::write_message, kPhone},
        {Act::leave, kPhone},
        {Act::connect, kPhone, true},
        {Act::write_message, kPhone},
        {Act::leave, kPhone}},
       -1},
      {"two phones subscribe before either writes; the later writer waits its turn",
       {device(0, Role::phone, false, true), device(1, Role::phone, false, true),
        device(2, Role::bystander, false, true)},
       {{Act::subscribe, kPhone},
        {Act::subscribe, kOther},
        {Act::write_message, kOther},
        {Act::write_message, kPhone},
        {Act::leave, kOther, true},
        {Act::write_message, kPhone}},
       kPhone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world(row.devices);
    for (std::size_t i = 0; i < row.devices.size(); ++i) {
      world.run({Act::connect, static_cast<int>(i)});
    }
    std::optional<ClientId> id_then;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      ASSERT_TRUE(world.run(row.steps[i])) << "step " << i << ": " << world.fault;
      if (static_cast<int>(i) == row.id_step) {
        id_then = world.ledger().client_of_device(row.devices[row.client_at_end].path);
      }
    }
    if (row.client_at_end < 0) {
      EXPECT_TRUE(world.core_clients().empty());
      continue;
    }
    const auto own = world.ledger().client_of_device(row.devices[row.client_at_end].path);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(world.core_clients().contains(*own));
    if (row.id_step >= 0) {
      EXPECT_EQ(id_then, own);
    }
  }
}

}  // namespace
}  // namespace pelmoran::ble

#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proximity/ble_events.hpp"
#include "support/private_system_bus.hpp"

// BlueZ's stand-in on the tests' own system bus: python-dbusmock loading our template
// tests/ble/bluez_gatt.py, which serves one adapter and plays the phone's side of GATT through its
// control interface. The worker finds it through the bus address in this process's environment;
// logind's stand-in can run beside it.
namespace pelmoran::testing {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kBluezAdapter = "/org/bluez/hci0";
inline constexpr const char* kBluezControl = "org.pelmoran.MockBluez";

// What the stand-in has seen: counters, flags and its last refusal.
struct BluezState {
  std::map<std::string, std::uint32_t> counts;
  std::map<std::string, bool> flags;
  std::map<std::string, std::string> texts;

  std::uint32_t count(const std::string& name) const {
    const auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }
  bool flag(const std::string& name) const {
    const auto it = flags.find(name);
    return it != flags.end() && it->second;
  }
  std::string text(const std::string& name) const {
    const auto it = texts.find(name);
    return it == texts.end() ? std::string() : it->second;
  }
};

// The events the Bluetooth LE worker posted, in order, as the phone-nearby thread receives them.
class BleEventQueue {
 public:
  // `apart`: confirmations and devices in reach are kept out of the queue, for tests of the worker
  // that follow the other events one by one.
  explicit BleEventQueue(bool apart = false) : apart_(apart) {}
  std::function<void(proximity::BleEvent)> callback() {
    return [this](proximity::BleEvent e) {
      {
        std::lock_guard lock(mutex_);
        // Kept apart: every message the worker sent and a subscriber confirmed has one.
        if (auto* c = std::get_if<proximity::IndicationConfirmed>(&e); c && apart_) {
          confirmed_.push_back(std::move(*c));
          return;
        }
        // Counted apart: every link that comes up and every subscription has one.
        if (std::holds_alternative<proximity::DeviceInReach>(e) && apart_) {
          ++in_reach_;
          return;
        }
        events_.push_back(std::move(e));
      }
      arrived_.notify_all();
    };
  }
  int take_in_reach() {
    std::lock_guard lock(mutex_);
    return std::exchange(in_reach_, 0);
  }
  std::vector<proximity::IndicationConfirmed> take_confirmed() {
    std::lock_guard lock(mutex_);
    return std::exchange(confirmed_, {});
  }
  std::optional<proximity::BleEvent> next(
      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    proximity::BleEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  template <class T>
  T expect(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto e = next(wait);
    if (!e) {
      ADD_FAILURE() << "no event";
      return T{};
    }
    if (!std::holds_alternative<T>(*e)) {
      ADD_FAILURE() << "unexpected event " << e->index();
      return T{};
    }
    return std::get<T>(std::move(*e));
  }
  // Nothing arrives within `quiet`.
  bool none(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    auto e = next(quiet);
    if (e) ADD_FAILURE() << "unexpected event " << e->index();
    return !e;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<proximity::BleEvent> events_;
  const bool apart_;
  std::vector<proximity::IndicationConfirmed> confirmed_;
  int in_reach_ = 0;
};

class BluezBus : public PrivateSystemBus {
 public:
  using PrivateSystemBus::PrivateSystemBus;
  ~BluezBus() { stop(); }

  using PrivateSystemBus::start;
  // The bus and BlueZ's stand-in; `parameters` is the template's JSON ({"powered": false, ...}).
  bool start(const std::string& template_path, const std::string& parameters = "{}") {
    return start_daemon() && start_bluez(template_path, parameters);
  }
  bool start_bluez(const std::string& template_path, const std::string& parameters = "{}") {
    bluez_ = spawn_process(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", template_path, "-p", parameters}, -1,
        {"DBUS_SYSTEM_BUS_ADDRESS=" + address()});
    return bluez_ > 0 && wait_until([&] { return control("State", nullptr); });
  }
  void stop_bluez() { stop_process(bluez_); }
  void stop() {
    stop_bluez();
    conn_.reset();
    PrivateSystemBus::stop();
  }

  // --- the stand-in's controls ---

  std::string add_device(const std::string& mac) {
    GVariant* reply = nullptr;
    if (!control("AddDevice", g_variant_new("(s)", mac.c_str()), &reply)) return {};
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
  }
  bool set_connected(const std::string& device, bool on) {
    return control("SetConnected", g_variant_new("(ob)", device.c_str(), on));
  }
  bool remove_device(const std::string& device) {
    return control("RemoveDevice", g_variant_new("(o)", device.c_str()));
  }
  bool set_powered(bool on) { return control("SetPowered", g_variant_new("(b)", on)); }
  // While stalled, the adapter's Properties.Get is never answered; answered late once not.
  bool stall(bool on) { return control("Stall", g_variant_new("(b)", on)); }
  // The device's LE link drops and a new one comes while its BR/EDR link holds it connected.
  bool replace_le_link(const std::string& device) {
    return control("ReplaceLeLink", g_variant_new("(o)", device.c_str()));
  }
  bool set_roles(const std::vector<std::string>& roles) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& r : roles) g_variant_builder_add(&b, "s", r.c_str());
    return control("SetRoles", g_variant_new("(as)", &b));
  }
  // The next `applications` and `advertisements` registrations fail.
  bool refuse(int applications, int advertisements) {
    return control("RefuseRegistrations", g_variant_new("(ii)", applications, advertisements));
  }
  // The next advertisement is registered at once but answered only after `ms`.
  bool answer_advertisement_late(std::uint32_t ms) {
    return control("AnswerAdvertisementLate", g_variant_new("(u)", ms));
  }
  // The next call of `method` ("GetManagedObjects" of BlueZ's objects, or a "RegisterApplication"
  // that BlueZ accepts and keeps at once) is answered only after `ms`.
  bool answer_late(const std::string& method, std::uint32_t ms) {
    return control("AnswerLate", g_variant_new("(su)", method.c_str(), ms));
  }
  bool set_bonded(const std::string& device, bool on) {
    return control("SetBonded", g_variant_new("(ob)", device.c_str(), on));
  }
  // `device` bonds and its link moves to the identity `address`.
  bool bond_at_address(const std::string& device, const std::string& address) {
    return control("BondAtAddress", g_variant_new("(os)", device.c_str(), address.c_str()));
  }
  // Whether `device` confirms each indication it receives at once (it does unless told).
  bool set_auto_confirm(const std::string& device, bool on) {
    return control("SetAutoConfirm", g_variant_new("(ob)", device.c_str(), on));
  }
  // How long `device` takes to confirm each indication (0 unless told).
  bool set_confirm_delay(const std::string& device, std::uint32_t ms) {
    return control("SetConfirmDelay", g_variant_new("(ou)", device.c_str(), ms));
  }
  // `device`'s MTU for its link, as its MTU exchange set it; a write's mtu sets it too.
  bool set_mtu(const std::string& device, std::uint16_t mtu) {
    return control("SetMtu", g_variant_new("(oq)", device.c_str(), mtu));
  }
  // `device` confirms its indication in flight; false when it has none.
  bool confirm(const std::string& device) {
    GVariant* reply = nullptr;
    if (!control("Confirm", g_variant_new("(o)", device.c_str()), &reply)) return false;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done != FALSE;
  }
  bool release_advertisement() { return control("ReleaseAdvertisement", nullptr); }
  // `device` subscribes to the indicate characteristic, or unsubscribes.
  bool central_notify(const std::string& device, bool on) {
    return control("CentralNotify", g_variant_new("(ob)", device.c_str(), on));
  }
  // One write of `device` to the write characteristic, answered by the application.
  bool central_write(const std::string& device, std::uint16_t mtu,
                     const std::vector<std::uint8_t>& data) {
    return control(
        "CentralWrite",
        g_variant_new("(oq@ay)", device.c_str(), mtu,
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1)));
  }
  // A write of `device` that starts at `offset`, or one that names no device when `device` is
  // empty: the application's refusal as a D-Bus error name, empty when it took the write.
  std::string refused_write(const std::string& device, std::uint16_t offset,
                            const std::vector<std::uint8_t>& data) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    std::string error;
    if (device.empty()) {
      control("UnnamedWrite", g_variant_new("(@ay)", bytes), nullptr, &error);
    } else {
      control("CentralWriteAt", g_variant_new("(oqq@ay)", device.c_str(), 23, offset, bytes),
              nullptr, &error);
    }
    return error;
  }
  // The indications `device` received since the last take, oldest first.
  std::vector<std::vector<std::uint8_t>> take_indications(const std::string& device) {
    std::vector<std::vector<std::uint8_t>> result;
    GVariant* reply = nullptr;
    if (!control("TakeIndications", g_variant_new("(o)", device.c_str()), &reply)) return result;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* item = g_variant_get_child_value(list, i);
      gsize n = 0;
      const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(item, &n, 1));
      result.emplace_back(p, p + n);
      g_variant_unref(item);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return result;
  }
  // How many Value changes the application has made since the stand-in started.
  std::size_t values_seen() { return state().count("values"); }

  BluezState state() {
    BluezState s;
    GVariant* reply = nullptr;
    if (!control("State", nullptr, &reply)) return s;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{sv})", &iter);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        s.counts[key] = g_variant_get_uint32(value);
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        s.flags[key] = g_variant_get_boolean(value) != FALSE;
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        s.texts[key] = g_variant_get_string(value, nullptr);
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return s;
  }

  // `error_name` receives the D-Bus error of a failed call.
  bool control(const char* method, GVariant* args, GVariant** reply_out = nullptr,
               std::string* error_name = nullptr) {
    if (!conn_) conn_ = connect();
    if (!conn_) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_.get(), kBluez, kBluezAdapter, kBluezControl, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (reply == nullptr) {
      if (gchar* name = g_dbus_error_get_remote_error(error); name != nullptr) {
        if (error_name != nullptr) *error_name = name;
        g_free(name);
      } else if (error_name != nullptr) {
        *error_name = error->message;
      }
      g_error_free(error);
      return false;
    }
    if (reply_out != nullptr) {
      *reply_out = reply;
    } else {
      g_variant_unref(reply);
    }
    return true;
  }

 private:
  PrivateSessionBus::Connection conn_;
  pid_t bluez_ = -1;
};

}  // namespace pelmoran::testing

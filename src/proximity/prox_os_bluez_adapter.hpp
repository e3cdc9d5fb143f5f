#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proximity/prox_os_bluez_calls.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"
#include "proximity/prox_os_bluez_objects.hpp"

// The system bus and BlueZ's adapter as the Bluetooth LE worker sees them: the first adapter that
// serves GATT applications and advertisements, its properties, and BlueZ's signals about it and
// its devices, each sent into the worker's inbox as a command.
namespace pelmoran::ble {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kGattManagerIface = "org.bluez.GattManager1";
inline constexpr const char* kAdvertisingManagerIface = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

// What BlueZ told of a device's link in one a{sv} of Device1's properties.
DeviceChanged device_change_of(const gchar* path, GVariant* props);

class BluezAdapterWatch {
 public:
  explicit BluezAdapterWatch(std::shared_ptr<Inbox> inbox);
  ~BluezAdapterWatch();
  BluezAdapterWatch(const BluezAdapterWatch&) = delete;
  BluezAdapterWatch& operator=(const BluezAdapterWatch&) = delete;

  // Opens the system bus when none is open; false when it cannot. `closed` tells that an open one
  // had closed, taking the objects exported on it and BlueZ's registrations of them along.
  bool open(bool& closed);
  void close();
  GDBusConnection* connection() const { return connection_; }

  // BlueZ's answers count until `deadline`; none by then reads as none at all.
  // Looks up the adapter and returns BlueZ's devices as they are now; no adapter, no devices.
  std::vector<DeviceChanged> find_adapter(BluezDeadline deadline);
  const std::optional<std::string>& adapter() const { return adapter_; }
  void forget_adapter() { adapter_.reset(); }
  std::optional<VariantPtr> adapter_property(const char* name, BluezDeadline deadline);
  bool peripheral_role(BluezDeadline deadline);
  // Whether bluetoothd (or the bus) went away since this was last asked.
  bool take_bluez_lost();

 private:
  // BlueZ's objects with their interfaces, in BlueZ's order; none when they cannot be read.
  std::vector<std::pair<std::string, VariantPtr>> objects(BluezDeadline deadline);

  static void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data);
  static void on_objects_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* signal, GVariant* parameters, gpointer data);
  static void on_bluez_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data);

  std::shared_ptr<Inbox> inbox_;
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> subscriptions_;
  std::optional<std::string> adapter_;
  bool bluez_lost_ = false;
};

}  // namespace pelmoran::ble

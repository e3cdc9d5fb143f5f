/*
 * Exports one LEAdvertisement1 object and registers it with the adapter's advertising manager
 * through RegisteredObjects. BlueZ's Release becomes an AdvertisementStatusChanged command, and
 * every other method is refused.
 */
#include "proximity/prox_os_bluez_advert.hpp"

#include <string_view>
#include <utility>

#include "proximity/ble_events.hpp"
#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_objects.hpp"

namespace pelmoran::ble {

bool Advertisement::start(GDBusConnection* connection, const std::string& adapter,
                          BluezDeadline deadline) {
  // Static, because RegisteredObjects keeps a pointer to the manager for as long as the
  // registration lasts.
  static constexpr ObjectToExport kObject[] = {{kAdvertisementPath, "org.bluez.LEAdvertisement1"}};
  static constexpr BluezManager kAdvertisingManager{
      kAdvertisingManagerIface, "RegisterAdvertisement", "UnregisterAdvertisement"};
  return object_.register_with(kAdvertisingManager, connection, inbox_->context(), adapter, kObject,
                               *this, deadline);
}

void Advertisement::stop() { object_.unregister(); }

void Advertisement::on_method(std::string_view path, std::string_view method, GVariant*,
                              GDBusMethodInvocation* invocation) {
  // After Release the object stays exported and started() stays true until stop().
  if (method == "Release" && path == kAdvertisementPath) {
    inbox_->send(AdvertisementStatusChanged{proximity::kAdvertisementAborted});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported",
                                             "Not supported");
}

GVariant* Advertisement::on_property(std::string_view path, std::string_view name) {
  // Properties come from gatt_property with a default, empty state.
  return gatt_property(path, name, {});
}

}  // namespace pelmoran::ble

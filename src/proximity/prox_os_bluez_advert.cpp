#include "proximity/prox_os_bluez_advert.hpp"

#include <string_view>
#include <utility>

#include "proximity/ble_events.hpp"
#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_objects.hpp"

namespace pelmoran::ble {

Advertisement::Advertisement(std::shared_ptr<Inbox> inbox, GDBusNodeInfo* node)
    : inbox_(std::move(inbox)), node_(node) {}

bool Advertisement::start(GDBusConnection* connection, const std::string& adapter) {
  static const GDBusInterfaceVTable vtable{
      &Advertisement::on_method, &Advertisement::on_get_property, nullptr, {}};
  static constexpr ObjectToExport kObject[] = {{kAdvertisementPath, "org.bluez.LEAdvertisement1"}};
  auto object = ExportedObjects::export_all(connection, node_, kObject, &vtable, this);
  if (object.empty() ||
      !call_bluez_and_wait(
          connection, inbox_->context(), adapter, kAdvertisingManagerIface, "RegisterAdvertisement",
          g_variant_new("(oa{sv})", std::string(kAdvertisementPath).c_str(), nullptr))) {
    return false;
  }
  object_ = std::move(object);
  adapter_ = adapter;
  return true;
}

void Advertisement::stop() {
  if (!started()) return;
  call_bluez_and_forget(object_.connection(), adapter_, kAdvertisingManagerIface,
                        "UnregisterAdvertisement",
                        g_variant_new("(o)", std::string(kAdvertisementPath).c_str()));
  object_.remove();
}

void Advertisement::on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                              gpointer data) {
  auto* self = static_cast<Advertisement*>(data);
  if (std::string_view(method) == "Release" && std::string_view(path) == kAdvertisementPath) {
    self->inbox_->send(AdvertisementStatusChanged{proximity::kAdvertisementAborted});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported",
                                             "Not supported");
}

GVariant* Advertisement::on_get_property(GDBusConnection*, const gchar*, const gchar* path,
                                         const gchar*, const gchar* name, GError** error,
                                         gpointer) {
  return exported_property(path, name, {}, error);
}

}  // namespace pelmoran::ble

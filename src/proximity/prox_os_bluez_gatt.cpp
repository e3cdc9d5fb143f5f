#include "proximity/prox_os_bluez_gatt.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_objects.hpp"

namespace pelmoran::ble {

bool GattApplication::create(GDBusConnection* connection, const std::string& adapter,
                             BluezDeadline deadline) {
  static constexpr ObjectToExport kObjects[] = {
      {kAppPath, kObjectManagerIface},
      {kServicePath, "org.bluez.GattService1"},
      {kWritePath, kCharacteristicIface},
      {kIndicatePath, kCharacteristicIface},
  };
  static constexpr BluezManager kGattManager{kGattManagerIface, "RegisterApplication",
                                             "UnregisterApplication"};
  notifying_ = false;
  return objects_.register_with(kGattManager, connection, inbox_->context(), adapter, kObjects,
                                *this, deadline);
}

void GattApplication::drop() {
  objects_.unregister();
  notifying_ = false;
}

bool GattApplication::emit_changed(const char* property, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", property, value);
  GVariant* parameters = g_variant_new("(sa{sv}as)", kCharacteristicIface, &changed, nullptr);
  if (!exists()) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return false;
  }
  return g_dbus_connection_emit_signal(connection(), nullptr, std::string(kIndicatePath).c_str(),
                                       kPropertiesIface, "PropertiesChanged", parameters,
                                       nullptr) != FALSE;
}

void GattApplication::set_notifying(bool on) {
  if (notifying_ == on) return;
  notifying_ = on;
  emit_changed("Notifying", g_variant_new_boolean(on));
}

bool GattApplication::change_value(std::span<const std::uint8_t> data) {
  value_.assign(data.begin(), data.end());
  return emit_changed("Value", byte_array(value_));
}

void GattApplication::on_method(std::string_view path, std::string_view method,
                                GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (method == "GetManagedObjects") {
    g_dbus_method_invocation_return_value(invocation, gatt_managed_objects({notifying_, value_}));
    return;
  }
  if (method == "WriteValue" && path == kWritePath) {
    on_write_value(parameters, invocation);
    return;
  }
  std::optional<BleCommand> command;
  if (path == kIndicatePath) {
    if (method == "StartNotify") command = NotifyStarted{};
    if (method == "StopNotify") command = NotifyStopped{};
    if (method == "Confirm") command = Confirmed{};
  }
  if (!command) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported",
                                               "Not supported");
    return;
  }
  inbox_->send(std::move(*command));
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The write's bytes are in the inbox before BlueZ has our answer. A write is one whole message
// of one named device: bluetoothd joins a device's prepared writes that follow on from offset 0
// into one (store_prep_data in src/shared/gatt-server.c) and names the offset only when it is not
// 0 (append_options in src/gatt-database.c), so a write with an offset, or one that names no
// device, is refused. bluetoothd answers the device with the ATT error that our D-Bus error maps
// to (dbus_error_to_att_ecode in src/gatt-database.c): InvalidOffset is Invalid Offset,
// NotPermitted on a write is Write Not Permitted.
void GattApplication::on_write_value(GVariant* parameters, GDBusMethodInvocation* invocation) {
  VariantPtr value(g_variant_get_child_value(parameters, 0));
  VariantPtr options(g_variant_get_child_value(parameters, 1));
  if (VariantPtr offset(g_variant_lookup_value(options.get(), "offset", nullptr));
      offset && !(g_variant_is_of_type(offset.get(), G_VARIANT_TYPE_UINT16) &&
                  g_variant_get_uint16(offset.get()) == 0)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidOffset",
                                               "Invalid offset");
    return;
  }
  const gchar* device = nullptr;
  if (!g_variant_lookup(options.get(), "device", "&o", &device)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                               "Write names no device");
    return;
  }
  std::optional<std::uint16_t> mtu;
  if (guint16 m = 0; g_variant_lookup(options.get(), "mtu", "q", &m)) mtu = m;
  inbox_->send(WriteRequested{device, mtu, bytes_of(value.get())});
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* GattApplication::on_property(std::string_view path, std::string_view name) {
  return gatt_property(path, name, {notifying_, value_});
}

}  // namespace pelmoran::ble

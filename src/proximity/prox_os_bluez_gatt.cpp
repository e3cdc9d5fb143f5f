#include "proximity/prox_os_bluez_gatt.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_objects.hpp"

namespace pelmoran::ble {

GattApplication::GattApplication(std::shared_ptr<Inbox> inbox, GDBusNodeInfo* node)
    : inbox_(std::move(inbox)), node_(node) {}

bool GattApplication::create(GDBusConnection* connection, const std::string& adapter) {
  static const GDBusInterfaceVTable vtable{
      &GattApplication::on_method, &GattApplication::on_get_property, nullptr, {}};
  static constexpr ObjectToExport kObjects[] = {
      {kAppPath, kObjectManagerIface},
      {kServicePath, "org.bluez.GattService1"},
      {kWritePath, kCharacteristicIface},
      {kIndicatePath, kCharacteristicIface},
  };
  notifying_ = false;
  auto objects = ExportedObjects::export_all(connection, node_, kObjects, &vtable, this);
  if (objects.empty() ||
      !call_bluez_and_wait(connection, inbox_->context(), adapter, kGattManagerIface,
                           "RegisterApplication",
                           g_variant_new("(oa{sv})", std::string(kAppPath).c_str(), nullptr))) {
    return false;
  }
  objects_ = std::move(objects);
  adapter_ = adapter;
  return true;
}

void GattApplication::drop() {
  if (exists()) {
    call_bluez_and_forget(connection(), adapter_, kGattManagerIface, "UnregisterApplication",
                          g_variant_new("(o)", std::string(kAppPath).c_str()));
    objects_.remove();
  }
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

void GattApplication::on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<GattApplication*>(data);
  const std::string_view p(path), m(method);
  if (m == "GetManagedObjects") {
    g_dbus_method_invocation_return_value(invocation,
                                          gatt_managed_objects({self->notifying_, self->value_}));
    return;
  }
  if (m == "WriteValue" && p == kWritePath) {
    self->on_write_value(parameters, invocation);
    return;
  }
  std::optional<BleCommand> command;
  if (p == kIndicatePath) {
    if (m == "StartNotify") command = NotifyStarted{};
    if (m == "StopNotify") command = NotifyStopped{};
    if (m == "Confirm") command = Confirmed{};
  }
  if (!command) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotSupported",
                                               "Not supported");
    return;
  }
  self->inbox_->send(std::move(*command));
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

GVariant* GattApplication::on_get_property(GDBusConnection*, const gchar*, const gchar* path,
                                           const gchar*, const gchar* name, GError** error,
                                           gpointer data) {
  const auto* self = static_cast<GattApplication*>(data);
  return exported_property(path, name, {self->notifying_, self->value_}, error);
}

}  // namespace pelmoran::ble

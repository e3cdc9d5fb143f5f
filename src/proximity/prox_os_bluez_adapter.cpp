/*
 * Watches BlueZ over a system-bus connection of its own and turns its signals into commands for
 * the worker's inbox. open() subscribes three static handlers with this as their data, so close()
 * unsubscribes them before the connection or the watch goes; the destructor calls it.
 * find_adapter() reads BlueZ's objects once, picks the adapter and reports every device.
 * adapter_property() and peripheral_role() then ask that adapter, so they need adapter_ set first.
 * bluez_lost_ is set by open() and by the owner handler, and cleared by take_bluez_lost().
 */
#include "proximity/prox_os_bluez_adapter.hpp"

#include <string_view>
#include <utility>

#include "proximity/prox_os_bluez_calls.hpp"

namespace pelmoran::ble {

// Only Connected is read. Every other field stays unset, so DeviceTable::change keeps what it had;
// a dictionary without a boolean Connected leaves connected unset too.
DeviceChanged device_change_of(const gchar* path, GVariant* props) {
  DeviceChanged change{path, {}};
  gboolean flag = FALSE;
  if (g_variant_lookup(props, "Connected", "b", &flag)) change.connected = flag != FALSE;
  return change;
}

BluezAdapterWatch::BluezAdapterWatch(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}

BluezAdapterWatch::~BluezAdapterWatch() { close(); }

// Returns the flag and clears it, so each loss is reported once.
bool BluezAdapterWatch::take_bluez_lost() { return std::exchange(bluez_lost_, false); }

bool BluezAdapterWatch::open(bool& closed) {
  closed = false;
  // A live connection is kept as it is, with its subscriptions and adapter.
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return true;
  // A held connection that has closed means the bus or bluetoothd went away along with everything
  // exported on it.
  if (connection_) {
    bluez_lost_ = true;
    closed = true;
  }
  // Drops the old subscriptions, connection reference and adapter before a new connection is made.
  close();
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return false;
  // A new connection rather than gio's shared system-bus one, so the unref in close() ends only
  // this watch's connection.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (connection_ == nullptr) return false;
  // A closed bus is then noticed by the next open() instead of ending the process.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // PropertiesChanged from org.bluez on any path; on_properties_changed sorts adapter changes from
  // device changes.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kBluez, kPropertiesIface, "PropertiesChanged", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &BluezAdapterWatch::on_properties_changed, this, nullptr));
  // Object-manager signals from org.bluez's root object only; the member is left open, so both
  // InterfacesAdded and InterfacesRemoved arrive.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kBluez, kObjectManagerIface, nullptr, "/", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &BluezAdapterWatch::on_objects_changed, this, nullptr));
  // arg0 filter kBluez: only changes in who owns org.bluez reach on_bluez_owner.
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kBluez, G_DBUS_SIGNAL_FLAGS_NONE, &BluezAdapterWatch::on_bluez_owner,
      this, nullptr));
  return true;
}

void BluezAdapterWatch::close() {
  if (!connection_) return;
  // Unsubscribed first, so no handler runs with this once the watch is gone.
  for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
  subscriptions_.clear();
  // Sends any queued messages, such as fire-and-forget unregister calls, before the last reference
  // is dropped.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
  // The adapter path was learned on this connection and is looked up again after the next open().
  adapter_.reset();
}

// BlueZ's objects with their interfaces, in BlueZ's order; none when they cannot be read.
std::vector<std::pair<std::string, VariantPtr>> BluezAdapterWatch::objects(BluezDeadline deadline) {
  std::vector<std::pair<std::string, VariantPtr>> result;
  const VariantPtr reply =
      call_bluez_sync(connection_, "/", kObjectManagerIface, "GetManagedObjects", nullptr,
                      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), deadline);
  if (!reply) return result;
  VariantPtr objects(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, objects.get());
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  // The path is borrowed from the reply and copied into the string by emplace_back. Each
  // interfaces value is a new reference that VariantPtr takes over.
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    result.emplace_back(path, VariantPtr(interfaces));
  }
  return result;
}

std::vector<DeviceChanged> BluezAdapterWatch::find_adapter(BluezDeadline deadline) {
  std::vector<DeviceChanged> devices;
  const auto found = objects(deadline);
  // The first object, in BlueZ's order, that has all three interfaces wins. An adapter with
  // Adapter1 and GattManager1 but no LEAdvertisingManager1 is passed over.
  for (const auto& [path, interfaces] : found) {
    if (has_interface(interfaces.get(), kAdapterIface) &&
        has_interface(interfaces.get(), kGattManagerIface) &&
        has_interface(interfaces.get(), kAdvertisingManagerIface)) {
      adapter_ = path;
      break;
    }
  }
  if (!adapter_) return devices;
  // Devices are gathered from the same snapshot, whichever adapter they are on, each reduced to
  // its Connected state by device_change_of.
  for (const auto& [path, interfaces] : found) {
    if (VariantPtr props(g_variant_lookup_value(interfaces.get(), kDeviceIface, nullptr)); props) {
      devices.push_back(device_change_of(path.c_str(), props.get()));
    }
  }
  return devices;
}

std::optional<VariantPtr> BluezAdapterWatch::adapter_property(const char* name,
                                                              BluezDeadline deadline) {
  // Properties.Get on the chosen adapter; callers must have found one first.
  const VariantPtr reply =
      call_bluez_sync(connection_, *adapter_, kPropertiesIface, "Get",
                      g_variant_new("(ss)", kAdapterIface, name), G_VARIANT_TYPE("(v)"), deadline);
  if (!reply) return std::nullopt;
  VariantPtr value;
  GVariant* inner = nullptr;
  // Unwraps the "(v)" reply, and the new reference to the inner value goes to VariantPtr.
  g_variant_get(reply.get(), "(v)", &inner);
  value.reset(inner);
  return value;
}

bool BluezAdapterWatch::peripheral_role(BluezDeadline deadline) {
  const auto roles = adapter_property("Roles", deadline);
  // A missing reply or a Roles that is not an array of strings both read as no peripheral role.
  if (!roles || !g_variant_is_of_type(roles->get(), G_VARIANT_TYPE("as"))) return false;
  GVariantIter iter;
  g_variant_iter_init(&iter, roles->get());
  const gchar* role = nullptr;
  while (g_variant_iter_next(&iter, "&s", &role)) {
    if (std::string_view(role) == "peripheral") return true;
  }
  return false;
}

void BluezAdapterWatch::on_properties_changed(GDBusConnection*, const gchar*, const gchar* path,
                                              const gchar*, const gchar*, GVariant* parameters,
                                              gpointer data) {
  auto* self = static_cast<BluezAdapterWatch*>(data);
  const gchar* interface = nullptr;
  VariantPtr changed;
  {
    GVariant* c = nullptr;
    // The parameters are (interface, changed, invalidated); the invalidated names are not read.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &c, nullptr);
    changed.reset(c);
  }
  const std::string_view p(path), i(interface);
  if (i == kAdapterIface) {
    // Only changes on the chosen adapter wake the worker; other adapters are ignored.
    if (self->adapter_ && p == *self->adapter_) self->inbox_->send(RadioChanged{});
  } else if (i == kDeviceIface) {
    auto change = device_change_of(path, changed.get());
    // Device changes that do not mention Connected, such as RSSI updates, are dropped.
    if (change.connected) self->inbox_->send(std::move(change));
  }
}

void BluezAdapterWatch::on_objects_changed(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar* signal, GVariant* parameters,
                                           gpointer data) {
  auto* self = static_cast<BluezAdapterWatch*>(data);
  const std::string_view s(signal);
  const gchar* path = nullptr;
  bool adapter = false;
  if (s == "InterfacesAdded") {
    GVariant* interfaces = nullptr;
    g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
    adapter = has_interface(interfaces, kAdapterIface);
    if (VariantPtr props(g_variant_lookup_value(interfaces, kDeviceIface, nullptr)); props) {
      // A new device is sent even when its Connected is absent, so it still enters the device
      // table.
      self->inbox_->send(device_change_of(path, props.get()));
    }
    g_variant_unref(interfaces);
  } else if (s == "InterfacesRemoved") {
    GVariantIter* names = nullptr;
    g_variant_get(parameters, "(&oas)", &path, &names);
    const gchar* name = nullptr;
    bool device = false;
    // g_variant_iter_loop frees each borrowed name on the next turn; the iterator itself is freed
    // below.
    while (g_variant_iter_loop(names, "&s", &name)) {
      adapter = adapter || std::string_view(name) == kAdapterIface;
      device = device || std::string_view(name) == kDeviceIface;
    }
    g_variant_iter_free(names);
    if (device) self->inbox_->send(DeviceRemoved{path});
  }
  // Any adapter that appears or disappears, chosen or not, makes the worker look for the adapter
  // again.
  if (adapter) self->inbox_->send(RadioChanged{});
}

void BluezAdapterWatch::on_bluez_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar*, GVariant* parameters, gpointer data) {
  // bluetoothd went or came: the adapter is looked up again. A bluetoothd that went away took
  // our registrations with it, even when another one is back before the radio check runs.
  auto* self = static_cast<BluezAdapterWatch*>(data);
  const gchar* old_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, nullptr);
  // The arguments are (name, old owner, new owner). An empty old owner means org.bluez was only
  // just taken, so nothing of ours was lost.
  if (old_owner != nullptr && *old_owner != '\0') self->bluez_lost_ = true;
  self->adapter_.reset();
  self->inbox_->send(RadioChanged{});
}

}  // namespace pelmoran::ble

/*
 * Wraps gio for exporting our objects and calling BlueZ, under the deadline of one look or start.
 * register_with() exports through export_all(), asks the manager with call_and_wait(), which
 * dispatches the worker's context so BlueZ's reads of our objects are answered, and on failure
 * sends the unregister call without waiting. ExportedObjects holds the registration ids and a
 * connection reference; RegisteredObjects adds the manager, adapter and path that unregister()
 * needs.
 */
#include "proximity/prox_os_bluez_calls.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_objects.hpp"

namespace pelmoran::ble {

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // The data is the ObjectHandler given to export_all; it must outlive the registration.
  static_cast<ObjectHandler*>(data)->on_method(path, method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar* name, GError** error, gpointer data) {
  GVariant* v = static_cast<ObjectHandler*>(data)->on_property(path, name);
  if (v == nullptr) {
    // gio needs an error set whenever the getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
  }
  return v;
}

// No set_property handler: no exported property can be written.
const GDBusInterfaceVTable kVtable{&on_method, &on_get_property, nullptr, {}};

void drop_parameters(GVariant* parameters) {
  // Sinks a floating value and frees it, for when no call takes it over.
  if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
}

// Calls a method of `object` at BlueZ and waits for its reply while dispatching `context`: BlueZ
// reads our objects before it answers. Nothing but D-Bus is handled meanwhile. False for an error
// reply or none in time. Takes `parameters` (floating).
bool call_and_wait(GDBusConnection* connection, GMainContext* context, const std::string& object,
                   const char* interface, const char* method, GVariant* parameters,
                   int timeout_ms) {
  // Lives on this frame; the loop below does not return before the callback has run, so the
  // pointer handed to gio stays valid.
  struct Reply {
    bool done = false;
    bool ok = false;
  } reply;
  g_dbus_connection_call(
      connection, kBluez, object.c_str(), interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        r->ok = value != nullptr;
        if (value != nullptr) g_variant_unref(value);
        r->done = true;
      },
      &reply);
  while (!reply.done) g_main_context_iteration(context, TRUE);
  return reply.ok;
}

}  // namespace

int bluez_time_left_ms(BluezDeadline deadline) {
  // duration_cast truncates, so with 1200.7 ms left the call gets 1200, with 0.7 ms it gets 0, and
  // with 5000 it is clamped to 3000.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kBluezCallTimeoutMs));
}

ExportedObjects& ExportedObjects::operator=(ExportedObjects&& other) noexcept {
  if (this != &other) {
    // This object's own ids are unregistered before the other's are taken; moving onto itself
    // changes nothing.
    remove();
    connection_ = std::exchange(other.connection_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

ExportedObjects ExportedObjects::export_all(GDBusConnection* connection,
                                            std::span<const ObjectToExport> objects,
                                            ObjectHandler& handler) {
  ExportedObjects exported;
  if (connection == nullptr) return exported;
  // The reference is taken before registering, so remove() can unregister the ids on the
  // connection that gave them.
  exported.connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  for (const auto& object : objects) {
    // Copied into a string because a string_view need not end in a null.
    const guint id = g_dbus_connection_register_object(connection, std::string(object.path).c_str(),
                                                       exported_interface(object.interface),
                                                       &kVtable, &handler, nullptr, nullptr);
    if (id == 0) {
      // One failed export removes the ones already made and leaves the result empty.
      exported.remove();
      break;
    }
    exported.ids_.push_back(id);
  }
  return exported;
}

void ExportedObjects::remove() {
  if (connection_ == nullptr) return;
  for (const guint id : ids_) g_dbus_connection_unregister_object(connection_, id);
  ids_.clear();
  g_object_unref(std::exchange(connection_, nullptr));
}

bool RegisteredObjects::register_with(const BluezManager& manager, GDBusConnection* connection,
                                      GMainContext* context, const std::string& adapter,
                                      std::span<const ObjectToExport> objects,
                                      ObjectHandler& handler, BluezDeadline deadline) {
  // An earlier registration is taken back first, so at most one is held.
  unregister();
  // The first object is the one named to the manager; objects must not be empty.
  const std::string path(objects.front().path);
  // Nothing is asked once the time is up, so nothing needs taking back either.
  const int timeout_ms = bluez_time_left_ms(deadline);
  if (timeout_ms == 0) return false;
  auto exported = ExportedObjects::export_all(connection, objects, handler);
  if (exported.empty()) return false;
  if (!call_and_wait(connection, context, adapter, manager.interface, manager.register_method,
                     g_variant_new("(oa{sv})", path.c_str(), nullptr), timeout_ms)) {
    // BlueZ keeps the registration before it answers (manager_register_app,
    // register_advertisement): one we stopped waiting for may still be, or become, registered,
    // and would make every later attempt AlreadyExists for as long as we are connected. Taken
    // back in order behind the call; a registration that failed answers DoesNotExist.
    call_bluez_and_forget(connection, adapter, manager.interface, manager.unregister_method,
                          g_variant_new("(o)", path.c_str()));
    return false;
  }
  // Kept only on success. The manager is held by pointer, so it must outlive the registration.
  manager_ = &manager;
  objects_ = std::move(exported);
  adapter_ = adapter;
  path_ = path;
  return true;
}

void RegisteredObjects::unregister() {
  if (empty()) return;
  // Queued before the objects are unexported, so BlueZ hears of the unregister before our objects
  // vanish.
  call_bluez_and_forget(connection(), adapter_, manager_->interface, manager_->unregister_method,
                        g_variant_new("(o)", path_.c_str()));
  objects_.remove();
}

void call_bluez_and_forget(GDBusConnection* connection, const std::string& object,
                           const char* interface, const char* method, GVariant* parameters) {
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
    // The parameters would otherwise leak, since no call takes them.
    drop_parameters(parameters);
    return;
  }
  // No callback: the reply or error is dropped by gio.
  g_dbus_connection_call(connection, kBluez, object.c_str(), interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kBluezCallTimeoutMs, nullptr, nullptr, nullptr);
}

VariantPtr call_bluez_sync(GDBusConnection* connection, const std::string& object,
                           const char* interface, const char* method, GVariant* parameters,
                           const GVariantType* reply_type, BluezDeadline deadline) {
  const int timeout_ms = bluez_time_left_ms(deadline);
  // A past deadline skips the call altogether rather than making one with no time.
  if (connection == nullptr || g_dbus_connection_is_closed(connection) || timeout_ms == 0) {
    drop_parameters(parameters);
    return nullptr;
  }
  return VariantPtr(g_dbus_connection_call_sync(
      connection, kBluez, object.c_str(), interface, method, parameters, reply_type,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr));
}

}  // namespace pelmoran::ble

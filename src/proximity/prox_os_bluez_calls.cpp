#include "proximity/prox_os_bluez_calls.hpp"

#include <string>

#include "proximity/prox_os_bluez_adapter.hpp"

namespace pelmoran::ble {

ExportedObjects& ExportedObjects::operator=(ExportedObjects&& other) noexcept {
  if (this != &other) {
    remove();
    connection_ = std::exchange(other.connection_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

ExportedObjects ExportedObjects::export_all(GDBusConnection* connection, GDBusNodeInfo* node,
                                            std::span<const ObjectToExport> objects,
                                            const GDBusInterfaceVTable* vtable, gpointer data) {
  ExportedObjects exported;
  if (connection == nullptr) return exported;
  exported.connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  for (const auto& object : objects) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, object.interface);
    const guint id = g_dbus_connection_register_object(connection, std::string(object.path).c_str(),
                                                       info, vtable, data, nullptr, nullptr);
    if (id == 0) {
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

bool call_bluez_and_wait(GDBusConnection* connection, GMainContext* context,
                         const std::string& object, const char* interface, const char* method,
                         GVariant* parameters) {
  struct Reply {
    bool done = false;
    bool ok = false;
  } reply;
  g_dbus_connection_call(
      connection, kBluez, object.c_str(), interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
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

void call_bluez_and_forget(GDBusConnection* connection, const std::string& object,
                           const char* interface, const char* method, GVariant* parameters) {
  if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_call(connection, kBluez, object.c_str(), interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace pelmoran::ble

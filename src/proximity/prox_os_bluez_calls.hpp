#pragma once

#include <gio/gio.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the Bluetooth LE worker does on the bus besides listening: the objects it exports and the
// methods of BlueZ's it calls.
namespace pelmoran::ble {

// One object to export: its path and the one interface of the node info it serves.
struct ObjectToExport {
  std::string_view path;
  const char* interface;
};

// Objects exported together on one connection, and unexported together. They belong to that
// connection: a connection that closed took them along, and unexporting them there afterwards is
// harmless, so no id is ever unregistered on a connection that did not give it.
class ExportedObjects {
 public:
  ExportedObjects() = default;
  ~ExportedObjects() { remove(); }
  ExportedObjects(ExportedObjects&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), ids_(std::move(other.ids_)) {}
  ExportedObjects& operator=(ExportedObjects&& other) noexcept;
  ExportedObjects(const ExportedObjects&) = delete;
  ExportedObjects& operator=(const ExportedObjects&) = delete;

  // Every object or none: empty when one of them cannot be exported.
  static ExportedObjects export_all(GDBusConnection* connection, GDBusNodeInfo* node,
                                    std::span<const ObjectToExport> objects,
                                    const GDBusInterfaceVTable* vtable, gpointer data);
  void remove();
  bool empty() const { return connection_ == nullptr; }
  // The connection the objects live on; null when there are none.
  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;  // a reference of our own
  std::vector<guint> ids_;
};

// Calls a method of `object` at BlueZ and waits for its reply while dispatching `context`: BlueZ
// reads our objects before it answers. Nothing but D-Bus is handled meanwhile. False for an error
// reply. Takes `parameters` (floating).
bool call_bluez_and_wait(GDBusConnection* connection, GMainContext* context,
                         const std::string& object, const char* interface, const char* method,
                         GVariant* parameters);

// Calls a method at BlueZ without waiting for, or caring about, its reply; nothing is sent on a
// closed connection. Takes `parameters` (floating).
void call_bluez_and_forget(GDBusConnection* connection, const std::string& object,
                           const char* interface, const char* method, GVariant* parameters);

}  // namespace pelmoran::ble

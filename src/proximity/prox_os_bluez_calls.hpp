#pragma once

#include <gio/gio.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proximity/prox_os_bluez_objects.hpp"

// What the Bluetooth LE worker does on the bus besides listening: the objects it exports and the
// methods of BlueZ's it calls. Whatever the worker waits for BlueZ to do at once (one look at the
// radio, one start of the service) gives up kBluezCallTimeoutMs after it began, however many calls
// it takes: each call is given what is left of one deadline. A bluetoothd that stalls holds the
// worker, its indications' time-outs and its commands no longer than that.
namespace pelmoran::ble {

inline constexpr int kBluezCallTimeoutMs = 3'000;

// When the calls of one look or one start give up.
using BluezDeadline = std::chrono::steady_clock::time_point;
inline BluezDeadline bluez_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(kBluezCallTimeoutMs);
}
// What is left of `deadline` as one call's time-out in milliseconds, at most kBluezCallTimeoutMs;
// 0 once less than a millisecond is left, and then nothing is called.
int bluez_time_left_ms(BluezDeadline deadline);

// One object to export: its path and the one interface it serves (exported_interface).
struct ObjectToExport {
  std::string_view path;
  const char* interface;
};

// What serves the methods and properties of exported objects, on the thread whose context
// dispatches their connection.
class ObjectHandler {
 public:
  // Answers `invocation`, or leaves it to be answered later.
  virtual void on_method(std::string_view path, std::string_view method, GVariant* parameters,
                         GDBusMethodInvocation* invocation) = 0;
  // A floating value, or null when the object has no such property.
  virtual GVariant* on_property(std::string_view path, std::string_view name) = 0;

 protected:
  ~ObjectHandler() = default;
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
  static ExportedObjects export_all(GDBusConnection* connection,
                                    std::span<const ObjectToExport> objects,
                                    ObjectHandler& handler);
  void remove();
  bool empty() const { return connection_ == nullptr; }
  // The connection the objects live on; null when there are none.
  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;  // a reference of our own
  std::vector<guint> ids_;
};

// One of the adapter's managers that objects of ours are registered with.
struct BluezManager {
  const char* interface;
  const char* register_method;
  const char* unregister_method;
};

// Objects exported and registered with one of the adapter's managers as one, the first of them
// being the one registered: BlueZ reads them before it accepts them, and holds them until they
// are unregistered or it goes away.
class RegisteredObjects {
 public:
  // Exports the objects and registers them, waiting for BlueZ's answer while dispatching
  // `context`, until `deadline` at most. All or nothing: false leaves nothing exported.
  bool register_with(const BluezManager& manager, GDBusConnection* connection,
                     GMainContext* context, const std::string& adapter,
                     std::span<const ObjectToExport> objects, ObjectHandler& handler,
                     BluezDeadline deadline);
  // Unregisters without waiting, and unexports.
  void unregister();
  bool empty() const { return objects_.empty(); }
  GDBusConnection* connection() const { return objects_.connection(); }
  const std::string& adapter() const { return adapter_; }

 private:
  const BluezManager* manager_ = nullptr;
  ExportedObjects objects_;
  std::string adapter_;
  std::string path_;
};

// Calls a method at BlueZ and blocks for its reply of `reply_type`; none for an error, a reply of
// another type or no reply by `deadline`. Nothing is dispatched meanwhile. Takes `parameters`
// (floating).
VariantPtr call_bluez_sync(GDBusConnection* connection, const std::string& object,
                           const char* interface, const char* method, GVariant* parameters,
                           const GVariantType* reply_type, BluezDeadline deadline);

// Calls a method at BlueZ without waiting for, or caring about, its reply; nothing is sent on a
// closed connection. Takes `parameters` (floating).
void call_bluez_and_forget(GDBusConnection* connection, const std::string& object,
                           const char* interface, const char* method, GVariant* parameters);

}  // namespace pelmoran::ble

#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proximity/prox_os_bluez_calls.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"

// The phone service as a GATT application of BlueZ's: its objects exported on the bus and
// registered with the adapter's GattManager1, what BlueZ calls on them sent into the worker's
// inbox, and the indicate characteristic's Notifying and Value.
namespace pelmoran::ble {

class GattApplication final : private ObjectHandler {
 public:
  explicit GattApplication(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  GattApplication(const GattApplication&) = delete;
  GattApplication& operator=(const GattApplication&) = delete;

  // Exports the objects and registers them with `adapter`, waiting for BlueZ's answer until
  // `deadline` at most. All or nothing: false leaves nothing exported.
  bool create(GDBusConnection* connection, const std::string& adapter, BluezDeadline deadline);
  // Unregisters without waiting and unexports; Notifying is off again.
  void drop();
  bool exists() const { return !objects_.empty(); }
  GDBusConnection* connection() const { return objects_.connection(); }
  const std::string& adapter() const { return objects_.adapter(); }

  // Tells BlueZ (and what reads the property) whether indications are on.
  void set_notifying(bool on);
  // A new Value, which BlueZ indicates to every device that subscribed; false when the change
  // could not be sent.
  bool change_value(std::span<const std::uint8_t> data);

 private:
  void on_method(std::string_view path, std::string_view method, GVariant* parameters,
                 GDBusMethodInvocation* invocation) override;
  GVariant* on_property(std::string_view path, std::string_view name) override;
  void on_write_value(GVariant* parameters, GDBusMethodInvocation* invocation);
  bool emit_changed(const char* property, GVariant* value);

  std::shared_ptr<Inbox> inbox_;
  RegisteredObjects objects_;
  bool notifying_ = false;
  std::vector<std::uint8_t> value_;
};

}  // namespace pelmoran::ble

#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "proximity/prox_os_bluez_calls.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"

// The phone service's advertisement: its object exported on the bus and registered with the
// adapter's LEAdvertisingManager1; BlueZ's Release of it sent into the worker's inbox.
namespace pelmoran::ble {

class Advertisement final : private ObjectHandler {
 public:
  explicit Advertisement(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  Advertisement(const Advertisement&) = delete;
  Advertisement& operator=(const Advertisement&) = delete;

  // Exports the object and registers it with `adapter`, waiting for BlueZ's answer until
  // `deadline` at most. All or nothing: false leaves nothing exported.
  bool start(GDBusConnection* connection, const std::string& adapter, BluezDeadline deadline);
  // Unregisters without waiting and unexports.
  void stop();
  // Registered, and not stopped since: a Release from BlueZ does not end it here.
  bool started() const { return !object_.empty(); }

 private:
  void on_method(std::string_view path, std::string_view method, GVariant* parameters,
                 GDBusMethodInvocation* invocation) override;
  GVariant* on_property(std::string_view path, std::string_view name) override;

  std::shared_ptr<Inbox> inbox_;
  RegisteredObjects object_;
};

}  // namespace pelmoran::ble

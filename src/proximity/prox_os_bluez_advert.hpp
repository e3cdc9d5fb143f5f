#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "proximity/prox_os_bluez_calls.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"

// The phone service's advertisement: its object exported on the bus and registered with the
// adapter's LEAdvertisingManager1; BlueZ's Release of it sent into the worker's inbox.
namespace pelmoran::ble {

class Advertisement {
 public:
  // `node` describes the object's interface and outlives the advertisement.
  Advertisement(std::shared_ptr<Inbox> inbox, GDBusNodeInfo* node);
  Advertisement(const Advertisement&) = delete;
  Advertisement& operator=(const Advertisement&) = delete;

  // Exports the object and registers it with `adapter`, waiting for BlueZ's answer. All or
  // nothing: false leaves nothing exported.
  bool start(GDBusConnection* connection, const std::string& adapter);
  // Unregisters without waiting and unexports.
  void stop();
  // Registered, and not stopped since: a Release from BlueZ does not end it here.
  bool started() const { return !object_.empty(); }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                   const gchar* name, GError** error, gpointer data);

  std::shared_ptr<Inbox> inbox_;
  GDBusNodeInfo* node_;
  ExportedObjects object_;
  std::string adapter_;
};

}  // namespace pelmoran::ble

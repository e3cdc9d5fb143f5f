#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proximity/prox_os_bluez_adapter.hpp"
#include "proximity/prox_os_bluez_inbox.hpp"

// The system bus, bluetoothd and the adapter's radio, looked at whenever BlueZ signals a change
// of them and while the worker is idle: a bus that closed is opened again (nothing signals it),
// an adapter that went is looked up again, and the peripheral role is published for the core.
namespace pelmoran::ble {

// What one look found.
struct RadioLook {
  // The bus closed or bluetoothd went away since the last look: BlueZ's registrations of our
  // objects went along, and so did the objects themselves with a closed bus.
  bool lost = false;
  // The adapter was looked up anew: BlueZ's devices as they are now, all that is known of them
  // (none when no adapter was found).
  std::optional<std::vector<DeviceChanged>> devices;
  // The radio went off, or came back on, since the last look. The first look reports off only.
  bool went_off = false;
  bool came_on = false;
};

class RadioWatch {
 public:
  RadioWatch(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> available);

  RadioLook look();
  void close() { bus_.close(); }
  GDBusConnection* connection() const { return bus_.connection(); }
  const std::optional<std::string>& adapter() const { return bus_.adapter(); }

 private:
  BluezAdapterWatch bus_;
  std::shared_ptr<std::atomic<bool>> available_;
  std::optional<bool> radio_;
};

}  // namespace pelmoran::ble

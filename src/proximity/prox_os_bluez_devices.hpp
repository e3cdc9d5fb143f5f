#pragma once

#include <map>
#include <string>

#include "proximity/prox_os_bluez_inbox.hpp"

// BlueZ's devices as its object manager last told them. Each of its signals tells only what
// changed; the ledger is told the whole of a device each time.
namespace pelmoran::ble {

class DeviceTable {
 public:
  struct Device {
    std::string adapter;
    bool connected = false;
    bool bonded = false;
  };

  // The device with the change applied; a device not known yet starts away and unbonded.
  const Device& change(const DeviceChanged& change);
  // Whether the device was known.
  bool remove(const std::string& device) { return devices_.erase(device) > 0; }
  void clear() { devices_.clear(); }

 private:
  std::map<std::string, Device> devices_;
};

}  // namespace pelmoran::ble

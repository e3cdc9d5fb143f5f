/*
 * Merges a DeviceChanged into the stored device, starting a default one for an unknown path; unset
 * fields keep their values.
 */
#include "proximity/prox_os_bluez_devices.hpp"

namespace pelmoran::ble {

const DeviceTable::Device& DeviceTable::change(const DeviceChanged& change) {
  Device& d = devices_[change.device];
  if (change.adapter) d.adapter = *change.adapter;
  if (change.connected) d.connected = *change.connected;
  if (change.bonded) d.bonded = *change.bonded;
  return d;
}

}  // namespace pelmoran::ble

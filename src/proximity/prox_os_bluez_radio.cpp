#include "proximity/prox_os_bluez_radio.hpp"

#include <utility>

namespace pelmoran::ble {

RadioWatch::RadioWatch(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> available)
    : bus_(std::move(inbox)), available_(std::move(available)) {}

RadioLook RadioWatch::look() {
  // One deadline for the whole look, however many calls it takes: a bluetoothd that stalls holds
  // the worker for one call's time-out, not one for each of them.
  const BluezDeadline deadline = bluez_deadline();
  RadioLook look;
  bool closed = false;
  const bool open = bus_.open(closed);
  // A closed bus counts as bluetoothd lost too.
  look.lost = bus_.take_bluez_lost();
  if (look.lost && radio_ == true) {
    radio_ = false;
    look.went_off = true;
  }
  bool on = false;
  std::optional<bool> role;  // read in this look already
  if (open) {
    if (!bus_.adapter()) {
      look.devices = bus_.find_adapter(deadline);
      if (bus_.adapter()) {
        role = bus_.peripheral_role(deadline);
        available_->exchange(*role);
      }
    }
    if (bus_.adapter()) {
      const auto powered = bus_.adapter_property("Powered", deadline);
      if (powered && g_variant_is_of_type(powered->get(), G_VARIANT_TYPE_BOOLEAN)) {
        on = g_variant_get_boolean(powered->get()) != FALSE;
      } else {
        bus_.forget_adapter();
      }
    }
  }
  if (radio_ == on) return look;
  const bool first = !radio_.has_value();
  radio_ = on;
  if (on) {
    available_->exchange(bus_.adapter() && (role ? *role : bus_.peripheral_role(deadline)));
    look.came_on = !first;
  } else {
    look.went_off = true;
  }
  return look;
}

}  // namespace pelmoran::ble

#include "proximity/prox_os_bluez_radio.hpp"

#include <utility>

namespace pelmoran::ble {

RadioWatch::RadioWatch(std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> available)
    : bus_(std::move(inbox)), available_(std::move(available)) {}

RadioLook RadioWatch::look() {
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
  if (open) {
    if (!bus_.adapter()) {
      look.devices = bus_.find_adapter();
      if (bus_.adapter()) available_->exchange(bus_.peripheral_role());
    }
    if (bus_.adapter()) {
      const auto powered = bus_.adapter_property("Powered");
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
    available_->exchange(bus_.adapter() && bus_.peripheral_role());
    look.came_on = !first;
  } else {
    look.went_off = true;
  }
  return look;
}

}  // namespace pelmoran::ble

// The clean-up run as a module of its own: the TPM, the Secret Service and GLib that it needs are
// then mapped in that role alone, and the native-messaging host, which the browser starts for
// every connection, stays as small as the entry itself.
#include "cleanup/forget_pin.hpp"

extern "C" __attribute__((visibility("default"))) void pelmoran_forget_pin_run() {
  pelmoran::forget_pin::run();
}

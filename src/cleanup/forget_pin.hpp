#pragma once

#include <filesystem>

namespace pelmoran::forget_pin {

// The clean-up run: removes the quick-unlock files, record and key, the phone pairing files and
// the native-messaging registration from the local data folder, then the key in the keyring that
// sealed those files; leaves the settings alone. Does nothing when the folder cannot be resolved.
// Never fails.
void run();

}  // namespace pelmoran::forget_pin

#include "cleanup/forget_pin.hpp"

#include "ext_bridge/registration.hpp"
#include "linux/folders.hpp"
#include "quick/record_store.hpp"
#include "services/services.hpp"

namespace pelmoran::forget_pin {

void run() {
  const auto folder = folders::local_data_folder();
  if (!folder) return;
  store::delete_store_files(*folder / store::kLegacyFileName);
  store::delete_store_files(*folder / kPairingFile);
  store::delete_store_files(*folder / kExtKeyFile);
  ext_host::unregister_native_host(*folder);
  auto& quick = services::quick_unlock();
  quick.init_backend(*folder, /*joined_tasks=*/true);
  quick.forget_account();
  quick.delete_tpm_key();
}

}  // namespace pelmoran::forget_pin

/*
 * Deletes the stored quick-unlock, pairing and extension-key files and the native-host
 * registration from the local data folder, then through the quick-unlock backend forgets the
 * account and TPM key, and last drops the user key, reporting when that fails.
 */
#include "cleanup/forget_pin.hpp"

#include "diag/diag.hpp"
#include "linux/folders.hpp"
#include "linux/sealed_file.hpp"
#include "linux/store_file.hpp"
#include "linux/store_secret_service.hpp"
#include "services/services.hpp"

namespace pelmoran::forget_pin {

void run() {
  const auto folder = folders::local_data_folder();
  if (!folder) return;
  auto& quick = services::quick_unlock();
  quick.delete_legacy_store(*folder);
  store::delete_store_files(*folder / prox::kPairingFile);
  store::delete_store_files(*folder / prox::kExtKeyFile);
  services::extension_bridge().unregister_native_host(*folder);
  // The backend is loaded for this folder first, so that forget_account and delete_tpm_key below
  // have a store to act on.
  quick.init_backend(*folder, /*joined_tasks=*/true);
  quick.forget_account();
  quick.delete_tpm_key();
  // Last: reading the record above needed it. Every file sealed under it is gone by now.
  if (!store::forget_user_key()) {
    diag::report("forget pin",
                 "the keyring item \"Pelmoran\" may stay: the keyring is locked or could not be "
                 "reached; run --forget-pin again once it is unlocked");
  }
}

}  // namespace pelmoran::forget_pin

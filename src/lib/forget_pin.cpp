/*
 * Wipes what a saved PIN leaves in the data folder. It removes three store files with their
 * temporaries, unregisters the extension's native host, then has the quick-unlock backend forget
 * the account and delete its TPM key.
 */
#include "lib/forget_pin.hpp"

#include <system_error>

#include "lib/folders.hpp"
#include "services/services.hpp"

namespace pelmoran::forget_pin {

void delete_store_files(const std::filesystem::path& file) {
  // Errors are dropped, including a file that is already absent, so every later step still runs.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::filesystem::remove(folders::tmp_sibling(file), ignored);
}

void run() {
  const auto folder = folders::local_data_folder();
  if (!folder) return;
  delete_store_files(*folder / kLegacyQuickFile);
  delete_store_files(*folder / kPairingFile);
  delete_store_files(*folder / kExtKeyFile);
  services::extension_bridge().unregister_native_host(*folder);
  auto& quick = services::quick_unlock();
  quick.init_backend(*folder, /*joined_tasks=*/true);
  quick.forget_account();
  quick.delete_tpm_key();
}

}  // namespace pelmoran::forget_pin

#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "quick/handler.hpp"
#include "quick/kept_entry.hpp"
#include "secret/secret_bytes.hpp"

// What the desktop shell uses of quick unlock, the extension bridge and Phone nearby. Each
// subsystem provides its implementation; until one does, a stand-in that does nothing serves.
namespace pelmoran::services {

class QuickUnlock {
 public:
  virtual ~QuickUnlock() = default;
  // Wipes the in-memory kept entry.
  virtual void clear_kept_entry() = 0;
  // Builds the process-wide backend over the local data folder once; later calls do nothing.
  // `joined_tasks` runs background tasks to their end before returning (the clean-up run).
  virtual void init_backend(const std::filesystem::path& local_data_folder, bool joined_tasks) = 0;
  virtual bool backend_ready() const = 0;
  // Under the store lock: loads the record and deletes the TPM key when no valid record exists.
  virtual void housekeep_tpm_key() = 0;
  // Forgets the stored record of any account (Hello credential, record file, TPM key).
  virtual void forget_account() = 0;
  virtual void delete_tpm_key() = 0;
  // Body of "pelmoran-hello-check".
  virtual void hello_check_probe() = 0;
  // What every quick op of the desktop endpoint runs with: the process-wide kept-entry slot (the
  // one that clear_kept_entry wipes) and the backend once it has been built, else none.
  virtual quick::KeptEntrySlot& kept_entry_slot() = 0;
  virtual quick::QuickBackend* backend() = 0;
};

class ExtensionBridge {
 public:
  virtual ~ExtensionBridge() = default;
  // Serves the extension on stdin and stdout; ends the process with exit code 0.
  [[noreturn]] virtual void run_native_host() = 0;
  // Body of "pelmoran-ext-register".
  virtual void register_native_host(const std::filesystem::path& local_data_folder) = 0;
  virtual void unregister_native_host(const std::filesystem::path& local_data_folder) = 0;
  // The bridge's public key from the bytes of "phone-nearby-ext.bin", or none.
  virtual std::optional<std::array<std::uint8_t, 32>> ext_record_public_key(
      std::span<const std::uint8_t> record) = 0;
  // Builds the extension-unlock state with `public_key`; body of "pelmoran-ext-pipe" follows.
  virtual void create_ext_state(std::optional<std::array<std::uint8_t, 32>> public_key) = 0;
  virtual void run_ext_pipe_server() = 0;
  // Closes the unlock slot, drops the key pair and deletes its store file.
  virtual bool forget_ext_keypair() = 0;
};

class PhoneNearby {
 public:
  virtual ~PhoneNearby() = default;
  // The plaintext of a sealed store file, or none (missing, or unopenable and then deleted).
  virtual std::optional<secret::SecretBytes> load_sealed_file(
      const std::filesystem::path& file) = 0;
  // Body of "pelmoran-prox".
  virtual void phone_nearby_entry(const std::filesystem::path& local_data_folder) = 0;
  // Whether Phone nearby has come up (its proximity state is set).
  virtual bool is_up() const = 0;
  // "proxSignedOut": forgets the pairing; only called while up.
  virtual void sign_out() = 0;
};

QuickUnlock& quick_unlock();
ExtensionBridge& extension_bridge();
PhoneNearby& phone_nearby();

}  // namespace pelmoran::services

#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ext_unlock/phone_unlock.hpp"
#include "prox_page/handler.hpp"
#include "quick/bridge.hpp"
#include "quick/handler.hpp"
#include "quick/keeper.hpp"
#include "quick/kept_entry.hpp"
#include "secret/secret_bytes.hpp"
#include "thread/channel.hpp"

// What the desktop shell uses of quick unlock, the extension bridge and Phone nearby; each
// subsystem provides its implementation.
namespace pelmoran::services {

class QuickUnlock {
 public:
  virtual ~QuickUnlock() = default;
  // Wipes the in-memory kept entry.
  virtual void clear_kept_entry() = 0;
  // At quit, on the main thread, waiting for nothing: the kept entry goes and stays gone.
  virtual void end_at_quit() = 0;
  // Builds the process-wide backend over the local data folder once; later calls do nothing.
  // `joined_tasks` runs background tasks to their end before returning (the clean-up run).
  // Otherwise a thread of its own looks at the TPM and then, under the store lock, loads the
  // record and deletes the TPM key when no valid record exists; the caller waits for neither.
  virtual void init_backend(const std::filesystem::path& local_data_folder, bool joined_tasks) = 0;
  // Removes the store file of an earlier version, "quick-unlock.bin", and its sibling.
  virtual void delete_legacy_store(const std::filesystem::path& local_data_folder) = 0;
  virtual bool backend_ready() const = 0;
  // Forgets the stored record of any account (Hello credential, record file, TPM key).
  virtual void forget_account() = 0;
  // The vault origin changed: the kept entry and the stored record of any account go, and the
  // old page's requests still in flight or queued find nothing to keep or hand out.
  virtual void wipe_for_new_origin() = 0;
  // The vault is being locked: a take that began before hands out no secret. What is kept stays.
  virtual void note_vault_lock() = 0;
  virtual void delete_tpm_key() = 0;
  // Body of "pelmoran-hello-check".
  virtual void hello_check_probe() = 0;
  // The process-wide kept entry: empty at start, cleared at start-up, at exit and when the vault
  // address changes.
  virtual quick::Keeper& keeper() = 0;
  // The backend once init_backend has built it, else null.
  virtual quick::QuickBackend* backend() = 0;
  // What every quick op runs with: the kept entry, the Unix clock and the backend when built.
  quick::QuickContext quick_context() {
    return {keeper(), quick::unix_clock, backend(), std::nullopt};
  }
};

class ExtensionBridge {
 public:
  virtual ~ExtensionBridge() = default;
  // Body of "pelmoran-ext-register".
  virtual void register_native_host(const std::filesystem::path& local_data_folder) = 0;
  // Removes the browsers' manifests, then the app's, then its "native-host" folder when empty.
  virtual void unregister_native_host(const std::filesystem::path& local_data_folder) = 0;
  // The extension-unlock state over "phone-nearby-ext.bin" in the folder, with the public key
  // that the file's record yields; a file that yields none is deleted, one that cannot be read
  // while the user's key is out of reach is kept and read again later.
  virtual std::shared_ptr<ext_unlock::ExtUnlockState> create_ext_state(
      const std::filesystem::path& local_data_folder) = 0;
  // Body of "pelmoran-ext-pipe".
  virtual void run_ext_pipe_server(std::shared_ptr<ext_unlock::ExtUnlockState> state) = 0;
  // On a clean exit: removes the socket and its lock file, if this process made them, and makes
  // none after.
  virtual void release_ext_socket() = 0;
  // Closes the unlock slot, drops the key pair and deletes its store file; false when no
  // extension-unlock state exists.
  virtual bool forget_ext_keypair() = 0;
};

// Dispatched in the vault page after the phone delivered a vault key: a plain event that carries
// nothing, for the page to ask the desktop endpoint.
inline constexpr std::string_view kProxEventScript =
    "(function(){try{window.dispatchEvent(new Event(\"pelmoran-desktop-prox\"));return true;}"
    "catch(_){return false;}})()";
static_assert(kProxEventScript.size() == 113);

// How Phone nearby reaches the vault page; each posts to the main thread and returns.
struct ProxPageNotifiers {
  std::function<void()> lock_vault_on_away;  // locks the vault page as a session lock does
  std::function<void()> notify_vault_page;   // dispatches "pelmoran-desktop-prox" in it
};

class PhoneNearby {
 public:
  virtual ~PhoneNearby() = default;
  // The plaintext of a sealed store file, or none (missing; kept while the user's key is out of
  // reach; deleted when it does not open under the key).
  virtual std::optional<secret::SecretBytes> load_sealed_file(
      const std::filesystem::path& file) = 0;
  // Body of "pelmoran-prox".
  virtual void phone_nearby_entry(const std::filesystem::path& local_data_folder,
                                  thread::Receiver<ext_unlock::ProxMessage> inbox,
                                  ProxPageNotifiers notifiers) = 0;
  // Whether Phone nearby has come up (its proximity state is set).
  virtual bool is_up() const = 0;
  // The extension's near probe: Phone nearby is up, its detector is in mode Near and the phone's
  // session is established. Takes the proximity lock.
  virtual bool is_phone_near() = 0;
  // "proxSignedOut": forgets the pairing; only called while up.
  virtual void sign_out() = 0;
  // What the vault page's prox ops reach: the state that the phone-nearby thread publishes.
  virtual const prox_page::ProxEndpoint& prox_ops_endpoint() = 0;
};

QuickUnlock& quick_unlock();
ExtensionBridge& extension_bridge();
PhoneNearby& phone_nearby();

}  // namespace pelmoran::services

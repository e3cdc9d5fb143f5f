// The quick-unlock service of the desktop shell: the process-wide kept entry and backend.
#include <memory>
#include <utility>

#include "linux/folders.hpp"
#include "linux/store_secret_service.hpp"
#include "quick/hello_provider.hpp"
#include "quick/helper_platform_key.hpp"
#include "quick/quick_backend.hpp"
#include "services/services.hpp"
#include "thread/once_cell.hpp"
#include "thread/thread.hpp"

namespace pelmoran::services {
namespace {

// The tray application's: each task on a detached "pelmoran-pin-key" thread.
bool spawn_quick_task(store::Task task) {
  auto started = thread::start({thread::kPinKey}, std::move(task));
  if (!started) return false;
  started->detach();
  return true;
}

// The clean-up run's: each task on a "pelmoran-uninstall" thread, waited for.
bool run_uninstall_on_com_thread(store::Task task) {
  auto started = thread::start({thread::kUninstall}, std::move(task));
  if (!started) return false;
  started->join();
  return true;
}

class QuickUnlockService final : public QuickUnlock {
 public:
  void clear_kept_entry() override {
    const auto turn = keeper_->hold();
    quick::clear_kept_entry(keeper_->entry());
  }

  // Main thread, at quit: never the keeper's turn, which a keep, a take or the housekeeping may
  // hold across a call that the keyring keeps waiting. What they still write is kept nowhere, and
  // no take hands out a secret; their keyring helpers die with the app.
  void end_at_quit() override {
    (void)keeper_->note_lock();
    quick::close_kept_entry(keeper_->entry());
  }

  void init_backend(const std::filesystem::path& local_data_folder, bool joined_tasks) override {
    if (backend_.get() != nullptr) return;
    static SystemRandom random;
    auto state = std::make_shared<store::QuickState>();
    state->store.record_path = local_data_folder / std::string(store::kRecordFileName);
    state->store.hello_provider = std::make_shared<store::UnsupportedHelloProvider>();
    state->store.spawn = joined_tasks ? store::SpawnTask(run_uninstall_on_com_thread)
                                      : store::SpawnTask(spawn_quick_task);
    state->store.protector = std::make_shared<store::SecretServiceProtector>(random);
    // The clean-up run passes its failures over in silence.
    state->store.platform_key = std::make_shared<tpm::HelperPlatformKey>(
        folders::helper_folder() / tpm::kHelperName, tpm::tcti_from_environment(),
        local_data_folder / tpm::kKeyFileName, !joined_tasks);
    state->random = &random;
    state->keeper = keeper_;
    state->monotonic_ms = [] { return static_cast<std::uint64_t>(SystemClock().monotonic_ms()); };
    (void)backend_.set(std::make_unique<store::LinuxQuickBackend>(std::move(state)));
    // The TPM may be slow to answer, and the housekeeping asks the Secret Service, which a
    // locked or stalled keyring may keep waiting for as long as it likes: neither on the caller's
    // thread, which is the main thread at start. Nothing the vault's first load does needs the
    // housekeeping, which runs after the look, under the locks of a keep task, whenever they are
    // free: it finds the record of a keep that ran first, or deletes only a key file an earlier
    // run left.
    if (!joined_tasks) {
      (void)spawn_quick_task([backend = built()] {
        (void)backend->backend_tpm_usable();
        store::housekeep_tpm_key(backend->state());
      });
    }
  }

  void delete_legacy_store(const std::filesystem::path& local_data_folder) override {
    store::delete_store_files(local_data_folder / store::kLegacyFileName);
  }

  bool backend_ready() const override { return backend_.get() != nullptr; }

  void forget_account() override {
    if (auto* backend = built())
      store::forget_account(keeper_->hold(), backend->state(), std::nullopt);
  }

  // Main thread, before the new origin's window opens, without the keeper's turn (which may be
  // held across a stalled keyring call) and without the keyring: the epoch moves now, so that the
  // old page's work is dropped, or done before this, and never after it; the record's files are
  // unlinked now, so that a quit or a crash before the next turn leaves none of them, and the rest
  // of the wipe runs under the next turn, before anything else done under it, which a thread of
  // its own takes now.
  void wipe_for_new_origin() override {
    if (auto* backend = built()) {
      store::wipe_for_new_origin(backend->shared_state());
    } else {
      (void)keeper_->note_wipe(
          [](const quick::Keeper::Turn& turn) { quick::clear_kept_entry(turn.keeper().entry()); });
    }
    (void)spawn_quick_task([keeper = keeper_] { (void)keeper->hold(); });
  }

  // Never waits for the turn: a keep may hold it across the key service's calls, and the
  // lock must reach the page now.
  void note_vault_lock() override { (void)keeper_->note_lock(); }

  void delete_tpm_key() override {
    if (auto* backend = built()) backend->state().store.platform_key->delete_tpm_key();
  }

  // Linux has no Hello to ask.
  void hello_check_probe() override { store::hello_check_probe(); }

  quick::Keeper& keeper() override { return *keeper_; }

  quick::QuickBackend* backend() override { return built(); }

 private:
  store::LinuxQuickBackend* built() const {
    const auto* cell = backend_.get();
    return cell != nullptr ? cell->get() : nullptr;
  }

  // Shared with the backend's state, which keep tasks may hold to the end of the process.
  std::shared_ptr<quick::Keeper> keeper_ = std::make_shared<quick::Keeper>();
  thread::OnceCell<std::unique_ptr<store::LinuxQuickBackend>> backend_;
};

}  // namespace

QuickUnlock& quick_unlock() {
  static QuickUnlockService instance;
  return instance;
}

}  // namespace pelmoran::services

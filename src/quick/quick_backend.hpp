#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quick/handler.hpp"
#include "quick/hello_ops.hpp"
#include "quick/record_store.hpp"
#include "quick/tpm_availability.hpp"
#include "random/random.hpp"
#include "secret/secret_bytes.hpp"

// The quick-unlock backend: the restart record, the TPM-held platform key its secrets are wrapped
// to, the keep task that makes them, and the locks and counters that keep the page's requests,
// the keep tasks and the Hello prompts from stepping on one another.
namespace pelmoran::store {

// Shared by the backend and every keep task still running; lives as long as its last share. The
// locks and the order in which they are taken are written once, in quick/keeper.hpp.
struct QuickState : HelloState {
  // A keep task holds it for its whole run, its key file's write included, so that keep tasks run
  // one after another. A take holds it too, the TPM's answers included: takes count their tries
  // one after another, and no key file is written between a take's look at the record and its
  // decryption (which reads the file), which would have the TPM judge the old PIN against the new
  // key and count a failure. The start-up housekeeping holds it, so that no key file is deleted
  // under either. Nothing of the in-order lane takes it.
  std::mutex keep_lock;
  TpmAvailability tpm;
  // Keeps `random` alive as long as the state.
  std::shared_ptr<Random> random_owner;
  // A take's count that could not be set right on its record (the keyring locked while the TPM
  // judged): the record it is owed to and the count, written under the turn at the next load
  // that can read that record. Read and written under the keeper's turn.
  struct OwedTries {
    std::string account_id;
    // Empty: whichever record of the account is read next (a keep or forget drops the debt).
    std::string public_key;
    std::uint32_t tries = 0;
    // A miss judged in memory: the record counts at least this many, never fewer.
    bool at_least = false;
  };
  std::optional<OwedTries> owed_tries;

  void set_random(std::shared_ptr<Random> source) {
    random_owner = std::move(source);
    random = random_owner.get();
  }
};

// What start_keep hands to the spawn function. Released unrun, it wipes its secrets.
struct KeepTask {
  quick::KeepJob job;
  std::shared_ptr<QuickState> state;
  // The keeper's epoch once start_keep had moved it; the log keeps what comes after it until the
  // task ends.
  quick::Keeper::Since since;

  void operator()();
};

// The body of a keep task: makes the platform key, wraps the secret and the token to it and saves
// a fresh record, unless a newer keep, a forget of its account or of all, or a wipe came first.
// A keep that does not last says why in one diagnostics line.
void create_tpm_key(KeepTask task);

// Under the keeper's turn; moves its epoch. With an account, nothing is forgotten when the record
// stored or being made is known to be another account's: this run's keep of it, or the record as
// read now. Otherwise (a record that cannot be read now and of no account this run knows
// included) the record, its Hello credential and the platform key are forgotten.
void forget_account(const quick::Keeper::Turn& turn, QuickState& state,
                    std::optional<std::string_view> account_id);

// The vault origin changed: under the keeper's turn, the epoch moves, and the kept entry and the
// stored record of any account go. The old page's requests still in flight or queued find
// nothing to keep or hand out.
void wipe_for_new_origin(QuickState& state);

// The start-up housekeeping, under keep_lock and the keeper's turn: deletes a platform key that no
// record needs. A record that cannot be read now (a locked keyring) keeps its key.
void housekeep_tpm_key(QuickState& state);

// The backend over the Linux services: the Secret Service for the record file, the TPM for the
// platform key.
class LinuxQuickBackend final : public quick::QuickBackend {
 public:
  explicit LinuxQuickBackend(std::shared_ptr<QuickState> state)
      : quick_state_(std::move(state)), spawn_(quick_state_->store.spawn) {}

  QuickState& state() { return *quick_state_; }

  // Waits for a look at the TPM under way or due: for the start-up look, never for a request.
  bool backend_tpm_usable();
  bool backend_tpm_usable_now() override;
  std::optional<quick::PeekedRecord> peek_record(std::uint64_t now) override;
  bool start_keep(quick::Keeper::Turn turn, quick::KeepJob job) override;
  quick::TakeOutcome take_with_pin(std::string_view account_id, std::string_view verifier,
                                   std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                   std::uint64_t began) override;
  quick::TakeOutcome take_token(std::string_view account_id, std::string_view verifier,
                                std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                std::uint64_t began) override;
  void count_kept_tries(const quick::Keeper::Turn& turn, std::string_view account_id,
                        std::uint32_t tries) override;
  void rewrap_token(std::string_view account_id, std::string_view refresh_token) override;
  void backend_forget(const quick::Keeper::Turn& turn,
                      std::optional<std::string_view> account_id) override;
  bool hello_available() override;
  bool can_hello_take(std::string_view account_id, std::uint64_t now) override;
  quick::HelloKeepResult hello_keep(std::string_view account_id, std::string_view hello_secret,
                                    std::string_view refresh_token, std::uint64_t now,
                                    std::uint64_t began) override;
  quick::HelloTakeOutcome hello_take(std::string_view account_id,
                                     std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                                     std::uint64_t began) override;
  void hello_forget(std::string_view account_id) override;

 private:
  quick::TakeOutcome take(std::string_view account_id, std::string_view verifier,
                          std::optional<std::uint64_t> limit_secs, std::uint64_t now,
                          std::uint64_t began, bool wait_for_tpm);

  std::shared_ptr<QuickState> quick_state_;
  SpawnTask spawn_;
};

// Valid at `now` under a window of `window_secs` (already capped): at ≤ now, now − at < window,
// and fewer than five tries counted.
bool record_valid(const quick_store::QuickRecord& record, std::uint64_t now,
                  std::uint64_t window_secs);

}  // namespace pelmoran::store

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
  // One count per keep: the record's `tries` is the wrong PINs judged since its keep or the last
  // right PIN, by whichever path judged them (in memory or by the TPM), plus the try of a take that
  // the TPM is judging now (counted before it is asked, so that a crash cannot give it back). The
  // run keeps the same count, what is owed included and the try under way left out, as the
  // keeper's known_tries, which every path reads and raises: a miss raises it by one (to the
  // entry's count when that is higher, never by the entry's count), a TPM's verdict on a take
  // that counted its try adds nothing more. A right PIN judged by the TPM sets it to 0; one judged
  // in memory sets it to that try under way or 0, and the take that then fetches its token
  // neither counts nor resets it again. So at most five wrong PINs follow one keep or one right
  // take in one run, whichever copy judged them and whether the entry is let go or the app
  // restarts in between (two instances on one home: see the README).
  //
  // What the record could not take when it was judged (the keyring locked, the file not written,
  // or no record yet while this run's keep task makes it), owed to the record of `account_id`
  // until a load under the turn can write it: misses and resets judged in memory, and the TPM's
  // verdicts on a take. A miss owed is also written to the owed-misses file beside the record,
  // which outlives a restart. Read and written under the keeper's turn.
  struct OwedTries {
    std::string account_id;
    // Empty: whichever record of the account is read next (a keep or forget drops the debt).
    std::string public_key;
    // A right PIN's reset, to the count it left (the try then under way, or 0).
    std::optional<std::uint32_t> set_to;
    // Misses on top of the record's count (or the reset's), +1 each, what the owed-misses file
    // held when the debt began included; tries the TPM never judged, given back, -1 each.
    std::int64_t added = 0;
  };
  std::optional<OwedTries> owed_tries;
  // The public key of the record whose count holds the try that the TPM is judging now: a right
  // PIN judged in memory meanwhile leaves that try counted. Read and written under the turn.
  std::optional<std::string> try_under_way;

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

// The vault origin changed, on the main thread, which waits neither for the keeper's turn nor for
// the key service: the epoch moves, the kept entry goes and the record's files (the record, the
// misses owed to it, the key file) are unlinked now; what else the wipe ends runs under the turn
// of its next holder, before that holder's own work (the caller starts one). A save that was
// waiting on the key service meanwhile writes nothing back, and the old page's requests still in
// flight or queued find nothing to keep or hand out.
void wipe_for_new_origin(const std::shared_ptr<QuickState>& state);

// The start-up housekeeping, under keep_lock, the keeper's turn taken only once the key service
// has answered: deletes a platform key that no record needs. A record that cannot be read now (a
// locked keyring) keeps its key.
void housekeep_tpm_key(QuickState& state);

// The backend over the Linux services: the Secret Service for the record file, the TPM for the
// platform key.
class LinuxQuickBackend final : public quick::QuickBackend {
 public:
  explicit LinuxQuickBackend(std::shared_ptr<QuickState> state)
      : quick_state_(std::move(state)), spawn_(quick_state_->store.spawn) {}

  QuickState& state() { return *quick_state_; }
  const std::shared_ptr<QuickState>& shared_state() const { return quick_state_; }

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
  std::uint32_t count_kept_tries(const quick::Keeper::Turn& turn, std::string_view account_id,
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

#include "quick/quick_backend.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "codec/codec.hpp"
#include "diag/diag.hpp"
#include "quick_store/hello_sealing.hpp"
#include "quick_store/pin_wrap.hpp"
#include "text/utf8.hpp"

namespace pelmoran::store {
namespace {

using quick_store::PinUnwrapError;
using quick_store::QuickRecord;

std::uint64_t capped(std::uint64_t limit_secs) {
  return std::min(limit_secs, quick::kLifetimeCapSecs);
}

// The wrong PINs a record's count holds, a try that the TPM is judging now left out.
std::uint32_t judged_tries(const QuickState& state, const QuickRecord& record) {
  const std::uint32_t under_way = state.try_under_way == record.public_key ? 1 : 0;
  return record.tries > under_way ? record.tries - under_way : 0;
}

// Under the turn: the account's one count follows every record that is read or written.
void note_count(const quick::Keeper::Turn& turn, const QuickState& state,
                const QuickRecord& record) {
  turn.keeper().set_known_tries(turn, record.account_id, judged_tries(state, record));
}

std::expected<void, SaveFailure> save(const quick::Keeper::Turn& turn, QuickState& state,
                                      const QuickRecord& record) {
  auto saved = save_record(*state.store.protector, state.store.record_path, record, &turn.keeper());
  if (saved) note_count(turn, state, record);
  return saved;
}

// One line for a keep that will not last across a restart, naming what failed.
void report_keep_failure(std::string_view what) {
  diag::report("quick unlock", "the PIN lasts only while the app runs: " + std::string(what));
}

// One line for a keep task that something newer ended before it saved its record.
void report_dropped_keep(quick::Ending why) {
  const char* what = "the vault address changed";
  if (why == quick::Ending::kKeep) what = "a newer keep replaced it";
  if (why == quick::Ending::kForget || why == quick::Ending::kForgetAll) what = "it was forgotten";
  diag::report("quick unlock",
               std::string("a keep was dropped before its record was saved: ") + what);
}

std::string_view what_failed(SaveFailure failure) {
  return failure == SaveFailure::kKeyService
             ? "the Secret Service keyring is locked or missing, and the record needs it"
             : "the record file could not be written";
}

// A record that a take found dead, or its fifth wrong PIN: forgotten, and the epoch moved so
// that no work on that account begun earlier outlives it.
void forget_for_take(const quick::Keeper::Turn& turn, QuickState& state,
                     std::string_view account_id) {
  turn.keeper().move(turn, quick::Ending::kForget, account_id);
  turn.keeper().set_no_record(turn);
  state.owed_tries.reset();
  state.try_under_way.reset();
  forget_record(state.store);
}

// Why what is owed did not reach the owed-misses file.
enum class Owe : std::uint8_t {
  kOnFile,
  // The file could not be read or written.
  kFailed,
  // Its lock was not had in time: another instance of the app on the same home holds it, perhaps
  // across its own save, which waits on the keyring.
  kBusy,
};

// A record whose count cannot be kept (a miss neither written on it nor owed where a restart
// finds it, or an owed-misses file that cannot be read): it goes, rather than give the PIN back
// tries, and one line says so. The entry in memory stays, with its count. A lock that another
// instance holds says nothing about the record, which that instance may be using and settling:
// this run sets it aside and deletes nothing (a program of the user's that holds the lock could
// as well rewrite the file).
void give_up_record(const quick::Keeper::Turn& turn, QuickState& state, std::string_view why,
                    Owe owe = Owe::kFailed) {
  diag::report("quick unlock", std::string("the PIN lasts only while the app runs: the restart "
                                           "record was ") +
                                   (owe == Owe::kBusy ? "set aside for this run, " : "given up, ") +
                                   std::string(why));
  turn.keeper().set_no_record(turn);
  state.owed_tries.reset();
  state.try_under_way.reset();
  if (owe != Owe::kBusy) forget_record(state.store);
}

// The count that what is owed leaves on a record that counts `tries`.
std::uint32_t owed_count(const QuickState::OwedTries& owed, std::uint32_t tries) {
  const std::int64_t base = owed.set_to ? *owed.set_to : tries;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(base + owed.added, 0, std::numeric_limits<std::uint32_t>::max()));
}

bool owed_to(const QuickState::OwedTries& owed, std::string_view account_id,
             std::string_view public_key) {
  return owed.account_id == account_id &&
         (owed.public_key.empty() || public_key.empty() || owed.public_key == public_key);
}

// What is owed to that record (`public_key` empty: whichever of the account), begun anew when
// what was owed is another record's.
QuickState::OwedTries& owed_for(QuickState& state, std::string_view account_id,
                                std::string_view public_key) {
  if (!state.owed_tries || !owed_to(*state.owed_tries, account_id, public_key)) {
    state.owed_tries =
        QuickState::OwedTries{std::string(account_id), std::string(public_key), std::nullopt, 0};
  } else if (state.owed_tries->public_key.empty()) {
    state.owed_tries->public_key = public_key;
  }
  return *state.owed_tries;
}

// `misses` that the record cannot take now: owed, and on file where a restart finds it. Otherwise
// why the file could not be written: the misses would then be owed only in memory.
[[nodiscard]] Owe owe_miss(QuickState& state, std::string_view account_id,
                           std::string_view public_key, std::uint32_t misses = 1) {
  const OwedMissesLock lock(state.store.record_path);
  if (lock.missed()) return Owe::kBusy;
  auto on_file = read_owed(state.store.record_path);
  if (!on_file) return Owe::kFailed;
  const std::uint32_t had = on_file->misses;
  // A record that counts five is spent however many more are owed, and the count never wraps.
  on_file->misses = std::min<std::uint32_t>(had, quick::kMaxTries + 1 - misses) + misses;
  if (!write_owed(state.store.record_path, *on_file)) return Owe::kFailed;
  // A debt begun now holds what the file held before it, as a load after a restart would.
  const bool begun = !state.owed_tries || !owed_to(*state.owed_tries, account_id, public_key);
  auto& owed = owed_for(state, account_id, public_key);
  if (begun) {
    owed.set_to = on_file->reset_to;
    owed.added = had;
  }
  owed.added += misses;
  return Owe::kOnFile;
}

// A right PIN that the record cannot take now: owed as a miss is, on file where a restart finds
// it, and what it ends is no longer owed. kBusy when the file's lock could not be had in time.
[[nodiscard]] Owe owe_reset(QuickState& state, std::string_view account_id,
                            std::string_view public_key, std::uint32_t to) {
  auto& owed = owed_for(state, account_id, public_key);
  owed.set_to = to;
  owed.added = 0;
  const OwedMissesLock lock(state.store.record_path);
  if (lock.missed()) return Owe::kBusy;
  // A reset that cannot be put on file is lost at a restart, which leaves the PIN fewer tries,
  // never more: the misses it ended go all the same.
  if (!write_owed(state.store.record_path, OwedOnFile{to, 0})) {
    delete_owed_misses(state.store.record_path);
  }
  return Owe::kOnFile;
}

// What a load under the turn found, for the takes that need nothing from the TPM: a record of
// one account, or none. A record that cannot be read now tells nothing. No record while this
// run's keep task makes one is the task's: its account stays what is known.
void note_loaded(const quick::Keeper::Turn& turn,
                 const std::expected<QuickRecord, NoRecord>& loaded) {
  quick::Keeper& keeper = turn.keeper();
  if (loaded) {
    keeper.set_record_account(turn, loaded->account_id);
  } else if (loaded.error() == NoRecord::kNone && !keeper.record_account(turn)) {
    keeper.set_no_record(turn);
  }
}

// Under the turn: the stored record, with what is owed to it written first (in memory, or after a
// restart the owed-misses file). A record whose debt cannot be written now cannot be used now.
std::expected<QuickRecord, NoRecord> load_settled(const quick::Keeper::Turn& turn,
                                                  QuickState& state) {
  auto loaded = load_record(state.store);
  note_loaded(turn, loaded);
  if (!loaded) {
    // Nothing stored: the debt goes, unless it waits for the record this run's keep task makes.
    if (state.owed_tries && loaded.error() == NoRecord::kNone &&
        (!state.owed_tries->public_key.empty() ||
         turn.keeper().record_account(turn) != state.owed_tries->account_id)) {
      state.owed_tries.reset();
    }
    return loaded;
  }
  // Another instance's miss never falls between this read of the file and its removal.
  const OwedMissesLock lock(state.store.record_path);
  if (lock.missed()) {
    give_up_record(turn, state, "its count of wrong PINs is locked by another process", Owe::kBusy);
    return std::unexpected(NoRecord::kNone);
  }
  std::uint32_t tries = loaded->tries;
  if (state.owed_tries && owed_to(*state.owed_tries, loaded->account_id, loaded->public_key)) {
    // Holds what the file holds, and what came after it in this run.
    tries = owed_count(*state.owed_tries, loaded->tries);
  } else {
    // Another keep's record: what was owed was owed to one that is gone.
    state.owed_tries.reset();
    const auto on_file = read_owed(state.store.record_path);
    if (!on_file) {
      give_up_record(turn, state, "its count of wrong PINs cannot be read");
      return std::unexpected(NoRecord::kNone);
    }
    tries = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{on_file->reset_to.value_or(loaded->tries)} + on_file->misses,
        quick::kMaxTries + 1));
  }
  if (tries != loaded->tries) {
    // Tied first, so that once the save lands the file's misses read as counted: a crash before
    // the removal below, or a removal that fails, never counts them again.
    if (!tie_owed_misses(state.store.record_path)) {
      give_up_record(turn, state, "its count of wrong PINs cannot be kept");
      return std::unexpected(NoRecord::kNone);
    }
    QuickRecord settled = *loaded;
    settled.tries = tries;
    if (!save(turn, state, settled)) return std::unexpected(NoRecord::kUnavailable);
    loaded = std::move(settled);
  }
  state.owed_tries.reset();
  delete_owed_misses(state.store.record_path);
  note_count(turn, state, *loaded);
  return loaded;
}

std::string pin_context_of(const QuickRecord& record, std::string_view purpose) {
  return quick_store::pin_context(record.account_id, record.tenant_id, purpose);
}

// Takes the opened bytes over; they are wiped on return, as text or not.
std::optional<secret::SecretString> as_text(
    std::expected<secret::SecretBytes, PinUnwrapError> opened) {
  if (!opened) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return secret::SecretString(text);
}

}  // namespace

bool record_valid(const QuickRecord& record, std::uint64_t now, std::uint64_t window_secs) {
  return record.at <= now && now - record.at < window_secs && record.tries <= quick::kMaxTries;
}

void KeepTask::operator()() { create_tpm_key(std::move(*this)); }

void create_tpm_key(KeepTask task) {
  QuickState& state = *task.state;
  quick::Keeper& keeper = *state.keeper;
  const quick::KeepJob& job = task.job;
  const std::uint64_t began = task.since.began();
  std::lock_guard keep(state.keep_lock);
  if (const auto why = keeper.ended(began, quick::Work::kKeep, job.account_id.view())) {
    report_dropped_keep(*why);
    return;
  }
  std::optional<NewKey> made;
  {
    const secret::SecretBytes auth = quick_store::pin_usage_auth(job.verifier.view());
    made = state.store.platform_key->create_tpm_key(auth.span());
  }
  // The TPM holds nothing of it: until its file is written below, no key exists.
  if (!made) {
    report_keep_failure("the TPM made no key");
    return;
  }
  const auto& blob = made->public_blob;
  const auto secret_w = quick_store::wrap_to_public_key(
      *state.random, blob, job.secret.bytes(),
      quick_store::pin_context(job.account_id.view(), job.tenant_id.view(),
                               quick_store::kSecretPurpose));
  const auto token_w = quick_store::wrap_to_public_key(
      *state.random, blob, job.refresh_token.bytes(),
      quick_store::pin_context(job.account_id.view(), job.tenant_id.view(),
                               quick_store::kTokenPurpose));
  const auto turn = keeper.hold();
  // A newer keep, a forget of this account or of all, or a wipe moved the epoch under the turn:
  // it wins, and this task writes no key. What is deleted by name here is only ever an earlier
  // leftover.
  if (const auto why = keeper.ended(began, quick::Work::kKeep, job.account_id.view())) {
    state.store.platform_key->delete_tpm_key();
    report_dropped_keep(*why);
    return;
  }
  if (!secret_w || !token_w) {
    state.store.platform_key->delete_tpm_key();
    report_keep_failure("the secrets could not be wrapped to the TPM's key");
    return;
  }
  QuickRecord record{quick_store::kRecordVersion,
                     std::string(job.account_id.view()),
                     std::string(job.tenant_id.view()),
                     job.at,
                     job.limit_secs,
                     0,
                     codec::base64_encode(blob),
                     *secret_w,
                     *token_w,
                     std::nullopt};
  // Wrong PINs judged in memory while the key was made count on the record it becomes: those of
  // the entry, and those owed to this record by an entry let go meanwhile. Anything owed is this
  // keep's, since start_keep dropped what was owed before it.
  if (auto entry = quick::read_kept_entry(keeper.entry());
      entry && entry->account_id.view() == job.account_id.view()) {
    record.tries = entry->tries;
  }
  // Both count the same misses, so the higher is the count, never their sum.
  if (state.owed_tries && state.owed_tries->account_id == job.account_id.view() &&
      state.owed_tries->public_key.empty()) {
    record.tries = std::max(record.tries, owed_count(*state.owed_tries, 0));
  }
  record.tries =
      std::max(record.tries, keeper.known_tries(turn, job.account_id.view()).value_or(0));
  state.owed_tries.reset();
  // Both files are written under the keeper's write gate: a wipe noted while the key service
  // kept the record's save waiting unlinked them, and neither comes back.
  if (!keeper.write_unless_wiped(
          [&] { return state.store.platform_key->save_tpm_key(made->key_blob); })) {
    keeper.set_no_record(turn);
    forget_record(state.store);
    if (const auto why = keeper.ended(began, quick::Work::kKeep, job.account_id.view())) {
      report_dropped_keep(*why);
    } else {
      report_keep_failure("the TPM's key file could not be written");
    }
    return;
  }
  if (const auto saved = save(turn, state, record); !saved) {
    keeper.set_no_record(turn);
    forget_record(state.store);
    if (const auto why = keeper.ended(began, quick::Work::kKeep, job.account_id.view())) {
      report_dropped_keep(*why);
    } else {
      report_keep_failure(what_failed(saved.error()));
    }
  }
}

void forget_account(const quick::Keeper::Turn& turn, QuickState& state,
                    std::optional<std::string_view> account_id) {
  quick::Keeper& keeper = turn.keeper();
  keeper.move(turn, account_id ? quick::Ending::kForget : quick::Ending::kForgetAll, account_id);
  if (account_id) {
    // Only one record is ever stored. A record that cannot be read now is forgotten all the
    // same, unless this run's keep says whose it is: a forget that waited for the keyring would
    // leave the PIN its tries until then, and one of another account must not undo a keep that
    // was answered "restart".
    if (const auto known = keeper.record_account(turn)) {
      if (*known != *account_id) return;
    } else if (const auto loaded = load_record(state.store);
               loaded && loaded->account_id != *account_id) {
      return;
    }
  }
  keeper.set_no_record(turn);
  state.owed_tries.reset();
  state.try_under_way.reset();
  forget_record(state.store);
}

void wipe_for_new_origin(const std::shared_ptr<QuickState>& state) {
  // The files go now, by plain unlinks that need neither the turn nor the key service: a quit or
  // a crash before the next holder of the turn must not leave the old origin's record, which
  // names no origin, for the new origin's page to take with the user's PIN. The rest (a Hello
  // credential, this run's notes of the record) waits for that holder.
  (void)state->keeper->note_wipe(
      [weak = std::weak_ptr<QuickState>(state)](const quick::Keeper::Turn& turn) {
        quick::clear_kept_entry(turn.keeper().entry());
        if (const auto held = weak.lock()) forget_account(turn, *held, std::nullopt);
      },
      [&store = state->store] {
        delete_store_files(store.record_path);
        delete_owed_misses(store.record_path);
        store.platform_key->delete_tpm_key();
      });
}

void housekeep_tpm_key(QuickState& state) {
  // It runs on a thread of its own beside the page's requests, under keep_lock: no keep task or
  // take is then between its look at the record and its key file, the one key file it could
  // delete, and only a keep task (which needs keep_lock) makes a record. The record is read
  // without the keeper's turn, which a quit may need while the keyring keeps this call waiting:
  // the read only looks. What it found dead is given up under the turn, and only while the file
  // is still what it found: a token's rewrap, which needs only the turn, may have saved a record
  // meanwhile, and that record keeps its file and its key.
  std::lock_guard keep(state.keep_lock);
  const auto found = find_dead_record(*state.store.protector, state.store.record_path);
  if (!found) return;
  const auto turn = state.keeper->hold();
  if (!give_up_dead_record(state.store.record_path, *found)) return;
  if (state.store.platform_key->key_exists()) state.store.platform_key->delete_tpm_key();
}

bool LinuxQuickBackend::backend_tpm_usable() {
  return quick_state_->tpm.usable(*quick_state_->store.platform_key);
}

bool LinuxQuickBackend::backend_tpm_usable_now() {
  auto now = quick_state_->tpm.usable_now();
  if (now.look) {
    // A look that cannot be started is released unrun, and its handle gives it up.
    (void)spawn_([state = quick_state_, look = std::move(now.look)]() mutable {
      look.run(*state->store.platform_key);
    });
  }
  return now.usable;
}

std::optional<quick::PeekedRecord> LinuxQuickBackend::peek_record(std::uint64_t now) {
  QuickState& state = *quick_state_;
  const auto turn = state.keeper->hold();
  const auto record = load_settled(turn, state);
  if (!record || !record_valid(*record, now, capped(record->limit_secs))) return std::nullopt;
  return quick::PeekedRecord{secret::SecretString(record->account_id),
                             secret::SecretString(record->tenant_id)};
}

bool LinuxQuickBackend::start_keep(quick::Keeper::Turn turn, quick::KeepJob job) {
  QuickState& state = *quick_state_;
  quick::Keeper::Since since;
  {
    const quick::Keeper::Turn held = std::move(turn);
    since = held.keeper().begin_at(
        held.keeper().move(held, quick::Ending::kKeep, job.account_id.view()));
    held.keeper().set_record_account(held, job.account_id.view());
    state.owed_tries.reset();
    state.try_under_way.reset();
    forget_record(state.store);
  }
  // Given back before the task is handed over: a spawn that runs it at once takes the turn too.
  return spawn_(KeepTask{std::move(job), quick_state_, std::move(since)});
}

namespace {

// A take's try, counted on disk before the TPM is asked, and the record as it was loaded.
struct CountedTry {
  QuickRecord record;
  std::uint64_t window = 0;
};

quick::TakeOutcome ended_take(quick::Ending why) {
  if (why == quick::Ending::kLock) return quick::TakeLocked{};
  return quick::TakeGone{};
}

// The first phase of a take, under the turn: the record loaded and checked, and, unless memory
// judged the PIN right already (`count` false), the try counted.
std::variant<CountedTry, quick::TakeOutcome> count_try(QuickState& state,
                                                       std::string_view account_id,
                                                       std::optional<std::uint64_t> limit_secs,
                                                       std::uint64_t now, std::uint64_t began,
                                                       bool count) {
  const auto turn = state.keeper->hold();
  if (const auto why = state.keeper->ended(began, quick::Work::kTake, account_id)) {
    return ended_take(*why);
  }
  auto loaded = load_settled(turn, state);
  if (!loaded) {
    // A record that cannot be read now is neither gone nor counted against: not now.
    if (loaded.error() == NoRecord::kUnavailable) return quick::TakeLocked{};
    return quick::TakeGone{};
  }
  CountedTry tried{std::move(*loaded), 0};
  QuickRecord& record = tried.record;
  if (record.account_id != account_id) return quick::TakeGone{};
  tried.window = capped(record.limit_secs);
  if (limit_secs && *limit_secs != 0) tried.window = std::min(tried.window, *limit_secs);
  if (!record_valid(record, now, tried.window)) {
    forget_for_take(turn, state, account_id);
    return quick::TakeGone{};
  }
  if (!count) return tried;
  QuickRecord counted = record;
  counted.tries = record.tries + 1;
  // Set first: the count the save notes leaves out the try that the TPM is about to judge.
  state.try_under_way = record.public_key;
  if (const auto saved = save(turn, state, counted); !saved) {
    diag::report("quick unlock",
                 "the PIN lasts only while the app runs: the restart record was given up, a try "
                 "could not be counted on it: " +
                     std::string(what_failed(saved.error())));
    forget_for_take(turn, state, account_id);
    return quick::TakeGone{};
  }
  return tried;
}

// What the TPM opened; no lock but keep_lock is held while it works.
struct Opened {
  std::expected<secret::SecretBytes, PinUnwrapError> secret;
  std::optional<secret::SecretString> secret_text;
  std::optional<secret::SecretString> token_text;
};

Opened open_with_pin(QuickState& state, const QuickRecord& record, std::string_view verifier) {
  PlatformKey& key = *state.store.platform_key;
  const std::string secret_context = pin_context_of(record, quick_store::kSecretPurpose);
  const std::string token_context = pin_context_of(record, quick_store::kTokenPurpose);
  const quick_store::WrapToOpen wraps[] = {{record.secret_w, secret_context},
                                           {record.token_w, token_context}};
  // One use of the key (one helper, one connection to the TPM) for both wraps; the token counts
  // only once the secret opened.
  auto opened = quick_store::unwrap_with_key(
      [&](quick_store::Bytes auth, std::span<const quick_store::Bytes> rsa) {
        return key.decrypt(auth, rsa);
      },
      verifier, wraps);
  Opened out{std::move(opened.at(0)), std::nullopt, std::nullopt};
  if (out.secret) {
    out.secret_text = as_text(std::move(out.secret));
    if (out.secret_text) out.token_text = as_text(std::move(opened.at(1)));
  }
  return out;
}

// A fifth wrong PIN, or a count run out: every copy of the account goes, the kept entry in
// memory with the record, so that no PIN opens anything of it any more.
void forget_all_of(const quick::Keeper::Turn& turn, QuickState& state,
                   std::string_view account_id) {
  if (auto entry = quick::read_kept_entry(turn.keeper().entry());
      entry && quick::kept_entry_matches(account_id, std::move(*entry))) {
    quick::clear_kept_entry(turn.keeper().entry());
  }
  forget_for_take(turn, state, account_id);
}

// A wrong PIN the TPM judged, on the account's one count as it stands now (`standing`, which holds
// the take's own try when it counted one, and every miss memory judged since, on the record or
// owed). A right PIN judged on the record meanwhile may have put the account in memory: the entry
// is raised to the count, never the count to the entry's, whose misses the count holds already.
quick::TakeOutcome count_miss(const quick::Keeper::Turn& turn, QuickState& state,
                              std::string_view account_id, std::optional<QuickRecord>& current,
                              const QuickRecord& record, std::uint32_t standing, bool counted) {
  quick::KeptEntrySlot& slot = turn.keeper().entry();
  auto entry = quick::read_kept_entry(slot);
  if (entry && entry->account_id.view() != account_id) entry.reset();
  const std::uint32_t tries = counted ? standing : standing + 1;
  if (tries > quick::kMaxTries) {
    forget_all_of(turn, state, account_id);
    return quick::TakeWrong{0};
  }
  if (entry && entry->tries != tries) {
    entry->tries = tries;
    if (!quick::write_kept_entry(slot, *entry)) quick::clear_kept_entry(slot);
  }
  turn.keeper().set_known_tries(turn, account_id, tries);
  // A take that counted its try counted this miss before the TPM was asked.
  if (tries == standing) return quick::TakeWrong{quick::kMaxTries + 1 - tries};
  if (current) {
    current->tries = tries;
    if (save(turn, state, *current)) return quick::TakeWrong{quick::kMaxTries + 1 - tries};
  }
  if (const Owe owe = owe_miss(state, account_id, record.public_key); owe != Owe::kOnFile) {
    give_up_record(turn, state, "a wrong PIN could not be counted on it", owe);
  }
  return quick::TakeWrong{quick::kMaxTries + 1 - tries};
}

// The last phase, under the turn: the TPM's verdict written onto the record as it is now.
// `judged_in_memory`: a take that memory had already judged right, asking for its token. It
// counted no try, and its verdict resets nothing: memory did that when it judged the PIN, and
// misses judged in memory since then stand.
quick::TakeOutcome settle_take(QuickState& state, std::string_view account_id,
                               std::string_view verifier, const CountedTry& tried, Opened opened,
                               std::uint64_t began, bool judged_in_memory) {
  const QuickRecord& record = tried.record;
  const bool counted = !judged_in_memory;
  const auto turn = state.keeper->hold();
  if (counted) state.try_under_way.reset();
  auto loaded = load_settled(turn, state);
  // A forget, wipe or newer keep while the TPM worked wins over this take: nothing of it is
  // written, and nothing it opened is handed out. The try the TPM judged stays counted.
  const auto why = state.keeper->ended(began, quick::Work::kTake, account_id);
  const auto try_ended = state.keeper->ended(began, quick::Work::kTry, account_id);
  if (try_ended || (!loaded && loaded.error() == NoRecord::kNone)) {
    if (why) return ended_take(*why);
    return quick::TakeGone{};
  }
  // A lock alone withholds only the secret: the verdict is recorded as it would be without it,
  // or a lock would give a wrong PIN back its try, spare the record its fifth miss, or leave a
  // right PIN's count standing.
  const bool locked = why.has_value();
  // Written onto the record as it is now: a token, a Hello part or a count that came meanwhile
  // stays. A record that cannot be read now (the keyring locked while the TPM judged) is owed
  // what the verdict changes; its count then stands as this take left it, with what is owed
  // since.
  std::optional<QuickRecord> current;
  if (loaded) current = std::move(*loaded);
  std::uint32_t standing = record.tries + (counted ? 1 : 0);
  if (current) {
    standing = current->tries;
  } else if (const auto known = turn.keeper().known_tries(turn, account_id)) {
    // The count this run keeps of the account, what is owed included, and the take's own try.
    standing = *known + (counted ? 1 : 0);
  } else if (state.owed_tries && owed_to(*state.owed_tries, account_id, record.public_key)) {
    standing = owed_count(*state.owed_tries, standing);
  }
  if (!opened.secret) {
    switch (opened.secret.error()) {
      case PinUnwrapError::kWrong:
        return count_miss(turn, state, account_id, current, record, standing, counted);
      case PinUnwrapError::kGone:
        forget_for_take(turn, state, account_id);
        return quick::TakeGone{};
      case PinUnwrapError::kLocked:
      case PinUnwrapError::kFailed:
        // The TPM locked or never judged the PIN: the try does not count, and the page hears
        // "not now".
        if (counted && standing > 0) {
          if (current) current->tries = standing - 1;
          if (!current || !save(turn, state, *current)) {
            --owed_for(state, account_id, record.public_key).added;
          }
        }
        return quick::TakeLocked{};
      case PinUnwrapError::kOther:
        // The counted try stays a miss.
        if (counted && standing > quick::kMaxTries) {
          forget_all_of(turn, state, account_id);
          return quick::TakeGone{};
        }
        return quick::TakeLocked{};
    }
  }
  if (!opened.secret_text) {
    forget_for_take(turn, state, account_id);
    return quick::TakeGone{};
  }
  if (counted && standing != 0) {
    if (current) current->tries = 0;
    if (!current || !save(turn, state, *current)) {
      if (const Owe owe = owe_reset(state, account_id, record.public_key, 0); owe != Owe::kOnFile) {
        give_up_record(turn, state, "a right PIN's reset could not be counted on it", owe);
      }
    }
  }
  if (counted) turn.keeper().set_known_tries(turn, account_id, 0);
  if (locked) return quick::TakeLocked{};
  // The account goes into memory under the same turn that reset the record's count: a wrong PIN
  // the TPM judges before the handler's turn then counts on the entry too, and is not lost when
  // the entry would be written afterwards with no tries.
  if (counted) {
    quick::write_kept_entry(
        turn.keeper().entry(),
        quick::KeptEntry{secret::SecretString(account_id),
                         secret::SecretString(opened.secret_text->view()),
                         secret::SecretString(verifier), 0, record.at, tried.window});
  }
  return quick::TakeOk{std::move(*opened.secret_text), std::move(opened.token_text), record.at,
                       tried.window};
}

}  // namespace

quick::TakeOutcome LinuxQuickBackend::take_with_pin(std::string_view account_id,
                                                    std::string_view verifier,
                                                    std::optional<std::uint64_t> limit_secs,
                                                    std::uint64_t now, std::uint64_t began) {
  return take(account_id, verifier, limit_secs, now, began, true);
}

quick::TakeOutcome LinuxQuickBackend::take_token(std::string_view account_id,
                                                 std::string_view verifier,
                                                 std::optional<std::uint64_t> limit_secs,
                                                 std::uint64_t now, std::uint64_t began) {
  return take(account_id, verifier, limit_secs, now, began, false);
}

quick::TakeOutcome LinuxQuickBackend::take(std::string_view account_id, std::string_view verifier,
                                           std::optional<std::uint64_t> limit_secs,
                                           std::uint64_t now, std::uint64_t began,
                                           bool wait_for_tpm) {
  QuickState& state = *quick_state_;
  {
    // Nothing stored for the account, as this run knows (it forgot the record, found none, or
    // found or is making one of another account): answered now, not behind a take that waits
    // for the TPM.
    const auto turn = state.keeper->hold();
    const auto known = state.keeper->record_account(turn);
    if (state.keeper->no_record(turn) || (known && *known != account_id)) {
      const auto why = state.keeper->ended(began, quick::Work::kTake, account_id);
      return why ? ended_take(*why) : quick::TakeGone{};
    }
  }
  // The TPM is asked without the turn, so that the page's other requests are answered while it
  // works; keep_lock (taken before the turn) holds off other takes and new keys meanwhile.
  std::unique_lock keep(state.keep_lock, std::defer_lock);
  if (wait_for_tpm) {
    keep.lock();
  } else if (!keep.try_lock()) {
    return quick::TakeLocked{};
  }
  // A take that memory judged right already counts no try: its PIN is the kept one.
  auto counted = count_try(state, account_id, limit_secs, now, began, wait_for_tpm);
  if (auto* answered = std::get_if<quick::TakeOutcome>(&counted)) return std::move(*answered);
  const CountedTry& tried = std::get<CountedTry>(counted);
  return settle_take(state, account_id, verifier, tried,
                     open_with_pin(state, tried.record, verifier), began, !wait_for_tpm);
}

std::uint32_t LinuxQuickBackend::count_kept_tries(const quick::Keeper::Turn& turn,
                                                  std::string_view account_id,
                                                  std::uint32_t tries) {
  QuickState& state = *quick_state_;
  quick::Keeper& keeper = turn.keeper();
  const auto known = keeper.record_account(turn);
  if (keeper.no_record(turn) || (known && *known != account_id)) return tries;
  const bool miss = tries != 0;
  auto loaded = load_settled(turn, state);
  if (!loaded) {
    if (loaded.error() == NoRecord::kUnavailable) {
      // Owed where a restart finds it: the record is not given up for a typo while the keyring
      // is locked. A take that counted its try is the only one under way.
      if (!miss) {
        if (const Owe owe = owe_reset(state, account_id, {}, state.try_under_way ? 1 : 0);
            owe != Owe::kOnFile) {
          give_up_record(turn, state, "a right PIN's reset could not be counted on it", owe);
        }
        keeper.set_known_tries(turn, account_id, 0);
        return 0;
      }
      // What the record holds plus what is owed to it, as this run knows them: the miss that
      // makes five is the fifth, as it would be on the record.
      const std::uint32_t before = keeper.known_tries(turn, account_id).value_or(0);
      const std::uint32_t next = std::max(before + 1, tries);
      if (next > quick::kMaxTries) {
        forget_all_of(turn, state, account_id);
        return next;
      }
      if (const Owe owe = owe_miss(state, account_id, {}, next - before); owe != Owe::kOnFile) {
        give_up_record(turn, state, "a wrong PIN could not be counted on it", owe);
      }
      keeper.set_known_tries(turn, account_id, next);
      return next;
    }
    if (known) {
      // The record this run's keep task of the account is still making: the task writes the
      // count with it, under the turn, before it can last across a restart.
      auto& owed = owed_for(state, account_id, {});
      if (miss) {
        ++owed.added;
      } else {
        owed.set_to = 0;
        owed.added = 0;
      }
      keeper.set_known_tries(turn, account_id, tries);
    }
    return tries;
  }
  if (loaded->account_id != account_id) return tries;
  const std::uint32_t under_way = state.try_under_way == loaded->public_key ? 1 : 0;
  // Raised to the higher of the two, never by their sum: the record holds memory's misses too.
  const std::uint32_t next = miss ? std::max(loaded->tries + 1, tries + under_way) : under_way;
  if (next - under_way > quick::kMaxTries) {
    // The record counted misses that memory did not: its fifth ends every copy.
    forget_all_of(turn, state, account_id);
    return next - under_way;
  }
  if (next == loaded->tries) return next - under_way;
  QuickRecord counted = *loaded;
  counted.tries = next;
  if (save(turn, state, counted)) return next - under_way;
  if (!miss) {
    if (const Owe owe = owe_reset(state, account_id, loaded->public_key, under_way);
        owe != Owe::kOnFile) {
      give_up_record(turn, state, "a right PIN's reset could not be counted on it", owe);
    }
  } else if (const Owe owe = owe_miss(state, account_id, loaded->public_key, next - loaded->tries);
             owe != Owe::kOnFile) {
    give_up_record(turn, state, "a wrong PIN could not be counted on it", owe);
    return next - under_way;
  }
  keeper.set_known_tries(turn, account_id, next - under_way);
  return next - under_way;
}

void LinuxQuickBackend::rewrap_token(std::string_view account_id, std::string_view refresh_token) {
  QuickState& state = *quick_state_;
  const auto turn = state.keeper->hold();
  auto loaded = load_settled(turn, state);
  if (!loaded || loaded->account_id != account_id) return;
  QuickRecord& record = *loaded;
  const auto blob = codec::base64_decode(record.public_key);
  if (!blob) return;
  const quick_store::Bytes token_bytes(reinterpret_cast<const std::uint8_t*>(refresh_token.data()),
                                       refresh_token.size());
  auto token_w = quick_store::wrap_to_public_key(
      *state.random, *blob, token_bytes, pin_context_of(record, quick_store::kTokenPurpose));
  if (!token_w) return;
  record.token_w = std::move(*token_w);
  state.pending_token.offer(account_id, refresh_token);
  if (record.hello) {
    auto sealed =
        quick_store::hello_seal(*state.random, record.hello->public_key, token_bytes,
                                quick_store::hello_context(record.account_id, record.tenant_id,
                                                           quick_store::kTokenPurpose));
    if (sealed) {
      record.hello->token_w = std::move(*sealed);
    } else {
      delete_hello_credential(state.store, record.hello->name);
      record.hello.reset();
    }
  }
  (void)save(turn, state, record);
}

void LinuxQuickBackend::backend_forget(const quick::Keeper::Turn& turn,
                                       std::optional<std::string_view> account_id) {
  forget_account(turn, *quick_state_, account_id);
}

bool LinuxQuickBackend::hello_available() {
  return backend_tpm_usable_now() && quick_state_->store.hello_provider &&
         quick_state_->store.hello_provider->hello_supported();
}

bool LinuxQuickBackend::can_hello_take(std::string_view account_id, std::uint64_t now) {
  QuickState& state = *quick_state_;
  const auto turn = state.keeper->hold();
  const auto record = load_settled(turn, state);
  return record && record->account_id == account_id &&
         record_valid(*record, now, capped(record->limit_secs)) && record->hello.has_value();
}

quick::HelloKeepResult LinuxQuickBackend::hello_keep(std::string_view account_id,
                                                     std::string_view hello_secret,
                                                     std::string_view refresh_token,
                                                     std::uint64_t now, std::uint64_t began) {
  return store::hello_keep(*quick_state_, account_id, hello_secret, refresh_token, now, began);
}

quick::HelloTakeOutcome LinuxQuickBackend::hello_take(std::string_view account_id,
                                                      std::optional<std::uint64_t> limit_secs,
                                                      std::uint64_t now, std::uint64_t began) {
  return store::hello_take(*quick_state_, account_id, limit_secs, now, began);
}

void LinuxQuickBackend::hello_forget(std::string_view account_id) {
  store::hello_forget(*quick_state_, account_id);
}

}  // namespace pelmoran::store

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quick/kept_entry.hpp"

// The one owner of what quick unlock keeps: the kept entry, and, through the backend that holds
// it too, the restart record and its key file. Every change that ends what came before it moves
// its epoch; work in flight carries the epoch at which its request began and asks, right before
// it writes to either store or hands out a secret, whether anything since has ended it.
//
// Where `began` comes from: the main thread reads the epoch when a page's request arrives there
// (run_on_lane), before the request's body runs on a lane; a keep task begins at the epoch its
// own keep moved to. Work holds a `Since` for as long as it may still ask, so the log keeps every
// move that came after it, however many there are.
//
// A take and a try. A take hands out a secret (and writes the kept entry); a try is the PIN's
// count that the take wrote on the record before the TPM judged it. A lock ends the take, never
// the try: the TPM's verdict is still counted, or a lock would give a wrong PIN its try back.
//
// What a lock ends, and where that is decided. A lock, by any road (the session's events, "Lock
// now", a close to the tray, the phone going away, a web process that ended: every one goes
// through the lock flow), ends what unlocks the vault that the page could still collect: the
// secret of every quick-unlock take whose fetch the page began before its lock event, and the
// vault key that the phone delivered for "proxTake", and the pairing key that a "proxPairConfirm"
// answers with (a pairing whose answer the page never takes is undone). Only the page's
// process knows the page's order, so the bridge in the page's isolated world decides it: it stamps
// each request with its count of locks as the page calls fetch(), moves the count in the lock
// event's own dispatch before any listener of the page (the lock script runs in the bridge's world,
// so no script of the page can keep the event from it), and, in the task that resolves the page's
// fetch, gives a reply stamped before the count what a lock leaves instead of its secret. The app
// sends that beside each secret:
// {"gone":true,"locked":true} for a take under a PIN, {"cancelled":true} for a Hello take,
// {"result":"none"} for a "proxTake" that hands out the vault key, and {"error":"not_ready"} for a
// "proxPairConfirm" that paired; a reply with no secret carries
// nothing beside it and passes as it is. The app notes the lock too, when it starts and again when
// it finishes (FlowPlatform::note_vault_lock): here, and checked where a reply is handed to the
// page, so a take that reached the app before a note and is handed over after it gets no secret
// even where the page's own check could not run (a take that reached the app after a note began
// after it: the page's check or a later note withholds it); and in Phone nearby's shared state,
// whose held vault key the note drops, so a "proxTake" answered after it finds none. The second
// note covers a take that reached the main thread between the first note and the page's lock
// handler.
//
// Why a keep or a forget moves the epoch twice: the handler moves it for the kept entry, and
// the backend's start of the keep task or forget of the record moves it again, because those
// are also called on their own (a wipe, a keep that cannot last); a keep task begins at the
// second move, so its own keep never ends it. A move costs one entry in the log, nothing more.
//
// The locks of quick unlock, outermost first; nothing is ever taken in another order:
//   1. QuickState's hello_op_lock (only ever tried) or keep_lock (a keep task's whole run, a PIN
//      take's whole run with the TPM's answers, the start-up housekeeping's; only ever tried by a
//      take already judged right in memory that asks for its token): at most one of the two.
//   2. The keeper's turn. Its holder may read and write the kept entry, the account's count, the
//      record file and the key file, and move the epoch (a lock's or a wipe's note alone takes
//      only the log). It is never held across a TPM call, a look at the TPM or a prompt, only
//      across the key service's calls and the files' writes; so the main thread never takes it
//      (an origin's wipe unlinks the record's files under the write gate alone and leaves the rest
//      to the next holder, a quit closes the entry's slot).
//   3. The owed-misses file's lock (OwedMissesLock, a flock on the data folder that another
//      instance of the app on the same home takes too): only ever tried, for at most
//      kOwedLockBound, under the turn, and held across the save that puts what is owed on the
//      record (a key service's call); so an instance that cannot have it in time sets the record
//      aside for the rest of its run and deletes nothing of it.
//   4. The write gate (write_unless_wiped, note_wipe): held across one write of the record's
//      files or one wipe's unlinks of them, never across a call to the key service or the TPM,
//      so the main thread takes it for a wipe and waits on no more than one file's write. The
//      keeper's log is taken inside it.
//   5. Leaves, each held for one read or one update and never together with another: the kept
//      entry's text, the keeper's log (which holds the wipe left to the next holder of the turn),
//      the pending token, TpmAvailability's state, the in-order lane's queue.
namespace pelmoran::quick {

// What moved the epoch.
enum class Ending : std::uint8_t {
  kKeep,       // a keep: what was kept before is replaced
  kForget,     // a forget, or a fifth wrong PIN, of one account
  kForgetAll,  // a forget of every account
  kWipe,       // the vault origin changed
  kLock,       // the vault was locked
};

// What a piece of work in flight does, which decides what ends it.
enum class Work : std::uint8_t {
  // Hands out a secret (a take, under a PIN or Hello) and writes the tries or the kept entry:
  // ended by everything but a forget of another account.
  kTake,
  // Saves a record (a keep task, a Hello keep): ended by a newer keep, a forget of its account or
  // of all, and a wipe. A lock ends no keep: what was kept stays kept.
  kKeep,
  // Any request of the page: ended only by a wipe, after which the page of the earlier origin has
  // nothing left to act on.
  kPageRequest,
  // Records a take's judged try on the record it counted it on: ended like a take, but by no
  // lock, which withholds only what the take hands out and keeps in memory.
  kTry,
};

class Keeper {
 public:
  // The keeper's turn, held for as long as the value lives.
  class Turn {
   public:
    Turn(Turn&&) = default;
    Turn& operator=(Turn&&) = default;
    Keeper& keeper() const { return *keeper_; }

   private:
    friend class Keeper;
    explicit Turn(Keeper& keeper) : lock_(keeper.turn_), keeper_(&keeper) {}
    std::unique_lock<std::mutex> lock_;
    Keeper* keeper_;
  };

  // Work in flight that began at `began()`: while it lives, the log keeps every move after it.
  class Since {
   public:
    Since() = default;
    Since(Since&& other) noexcept;
    Since& operator=(Since&& other) noexcept;
    Since(const Since&) = delete;
    Since& operator=(const Since&) = delete;
    ~Since();
    std::uint64_t began() const { return began_; }

   private:
    friend class Keeper;
    Since(Keeper& keeper, std::uint64_t began) : keeper_(&keeper), began_(began) {}
    void release();
    Keeper* keeper_ = nullptr;
    std::uint64_t began_ = 0;
  };

  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The turn, with a wipe noted since the last holder done first (see note_wipe).
  [[nodiscard]] Turn hold();

  // Read and written under the turn (its own mutex only keeps each single use whole).
  KeptEntrySlot& entry() { return entry_; }

  // Any thread, no turn needed: the value a request begins at.
  std::uint64_t epoch() const;
  // Any thread: work that begins now, or at the epoch `began` that the caller read or moved to
  // and has kept alive since (the log keeps at least its last kMovesKept moves).
  [[nodiscard]] Since begin();
  [[nodiscard]] Since begin_at(std::uint64_t began);
  // Returns the new epoch. `account` names the one account of a forget and the account of a keep.
  std::uint64_t move(const Turn& turn, Ending why,
                     std::optional<std::string_view> account = std::nullopt);
  // A vault lock, from any thread and without the turn, which a keep may hold across the key
  // service's calls: a lock ends only what a take hands out, and that is checked where it is
  // handed out, so nothing under the turn has to finish first.
  std::uint64_t note_lock();
  // The vault origin changed, from the main thread, which never waits for the turn: the epoch
  // moves now (so that no work of the old page writes or hands out anything after its check under
  // the turn), the kept entry is cleared now, `unlink_now` (the files that go without the key
  // service: the record, the misses owed to it, the key file) runs now, under the write gate, so
  // that the wipe lasts through a quit or a crash before the next turn; and `settle` (what else the
  // wipe ends) runs under the turn of its next holder, before that holder does anything. A later
  // wipe noted before then replaces it.
  std::uint64_t note_wipe(std::function<void(const Turn&)> settle,
                          const std::function<void()>& unlink_now = {});
  // One write of the record's files (the record, its key file), under the write gate: run only
  // while no wipe is owed, that is, none was noted since the caller's turn began (its holder ran
  // any earlier one first). So a save that waited on the key service across a wipe never puts
  // back the old origin's record that the wipe unlinked. False, with nothing written, when a wipe
  // is owed; otherwise what `write` returns.
  bool write_unless_wiped(const std::function<bool()>& write);

  // The wrong PINs of `account` that this run knows to be counted against it, on its record or
  // owed to it, besides a try that the TPM is judging now: the one count that the kept entry's
  // judge, the TPM's takes and the owed misses all read and raise. None while this run does not
  // know it (before a load of the record, or of another account). A keep of the account starts it
  // at 0; a forget, a wipe or a keep of another account drops it.
  std::optional<std::uint32_t> known_tries(const Turn& turn, std::string_view account) const;
  void set_known_tries(const Turn& turn, std::string_view account, std::uint32_t tries);
  // The earliest change since `began` that ends `work` on `account`; none while it still stands.
  // Any thread: a check that is to decide a write is made under the turn. Work that holds no
  // `Since` and began before the oldest move kept counts as ended by everything but a wipe
  // missed.
  std::optional<Ending> ended(std::uint64_t began, Work work, std::string_view account) const;

  // The account of the record that is stored or being made, when this run knows it (its own keep,
  // or a load that found it): a forget of another account then leaves the record alone even while
  // it cannot be read, and a take of another account is answered without waiting for the TPM.
  std::optional<std::string> record_account(const Turn& turn) const;
  void set_record_account(const Turn& turn, std::optional<std::string_view> account);
  // This run forgot the record, or a load found none, and none is being made since: a take need
  // not wait for the TPM's lock to find that nothing is stored. False while that is not known (at
  // start, before a look).
  bool no_record(const Turn& turn) const;
  void set_no_record(const Turn& turn);

  // Moves in the log now, for tests of its bound.
  std::size_t moves_logged() const;

 private:
  struct Move {
    std::uint64_t epoch;
    Ending why;
    std::optional<std::string> account;
  };
  // The moves kept beyond those that live work began before: enough for work that checks the
  // epoch without a `Since` (a request handled on the spot).
  static constexpr std::size_t kMovesKept = 64;

  std::uint64_t log_move(Ending why, std::optional<std::string_view> account);
  void trim_log();  // under log_mutex_

  std::mutex turn_;
  std::mutex write_gate_;
  KeptEntrySlot entry_;
  mutable std::mutex log_mutex_;
  std::uint64_t epoch_ = 0;
  std::uint64_t last_wipe_ = 0;
  std::deque<Move> moves_;
  // The epochs live work began at, with how many began at each.
  std::map<std::uint64_t, std::size_t> live_;
  std::optional<std::string> record_account_;
  bool no_record_ = false;
  // Under the turn.
  std::optional<std::pair<std::string, std::uint32_t>> known_tries_;
  // Under log_mutex_: the wipe's remainder that the next holder of the turn runs.
  std::function<void(const Turn&)> owed_wipe_;
};

}  // namespace pelmoran::quick

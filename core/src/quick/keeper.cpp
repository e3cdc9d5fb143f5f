/*
 * Keeps the epoch, the log of moves that raised it and the count of live work at each start epoch,
 * all under log_mutex_, so any thread can note a move or ask whether one ended its work. `ended`
 * walks the log past a start epoch with `ends` deciding each move, and falls back to last_wipe_
 * once moves it needed were trimmed. Since handles pin their start in live_, which trim_log
 * respects. A wipe noted without the turn leaves its remainder in owed_wipe_, which hold runs for
 * the next holder and write_unless_wiped checks under the write gate.
 */
#include "quick/keeper.hpp"

#include <utility>

namespace pelmoran::quick {
namespace {

// A page request yields only to a wipe; for other work a keep, a forget of all or a wipe ends it,
// a forget spares only work on a different named account (one naming no account ends all), and a
// lock ends only a take.
bool ends(Ending why, const std::optional<std::string>& moved_account, Work work,
          std::string_view account) {
  const bool other_account = moved_account && *moved_account != account;
  if (work == Work::kPageRequest) return why == Ending::kWipe;
  switch (why) {
    case Ending::kKeep:
    case Ending::kForgetAll:
    case Ending::kWipe:
      return true;
    case Ending::kForget:
      return !other_account;
    case Ending::kLock:
      return work == Work::kTake;  // never a keep's or a try's write
  }
  // Reached only for a value outside the listed endings, which then counts as ending the work.
  return true;
}

}  // namespace

std::uint64_t Keeper::epoch() const {
  const std::lock_guard lock(log_mutex_);
  return epoch_;
}

// The moved-from handle loses its keeper, so its destructor does nothing and the one count in
// live_ now belongs to this handle.
Keeper::Since::Since(Since&& other) noexcept
    : keeper_(std::exchange(other.keeper_, nullptr)), began_(other.began_) {}

// This handle's own start is released first, so its count in live_ drops before it takes over the
// other's.
Keeper::Since& Keeper::Since::operator=(Since&& other) noexcept {
  if (this != &other) {
    release();
    keeper_ = std::exchange(other.keeper_, nullptr);
    began_ = other.began_;
  }
  return *this;
}

Keeper::Since::~Since() { release(); }

// Nulling keeper_ first makes a second call, such as the destructor after a move, do nothing; when
// the last work begun at an epoch goes, that epoch leaves live_ and the log may shrink.
void Keeper::Since::release() {
  if (keeper_ == nullptr) return;
  Keeper& keeper = *std::exchange(keeper_, nullptr);
  const std::lock_guard lock(keeper.log_mutex_);
  const auto found = keeper.live_.find(began_);
  if (found != keeper.live_.end() && --found->second == 0) keeper.live_.erase(found);
  keeper.trim_log();
}

// Counted under the same lock that reads epoch_, so no trim can drop a move after this start
// before it is in live_.
Keeper::Since Keeper::begin() {
  const std::lock_guard lock(log_mutex_);
  ++live_[epoch_];
  return Since(*this, epoch_);
}

Keeper::Since Keeper::begin_at(std::uint64_t began) {
  const std::lock_guard lock(log_mutex_);
  ++live_[began];
  return Since(*this, began);
}

std::size_t Keeper::moves_logged() const {
  const std::lock_guard lock(log_mutex_);
  return moves_.size();
}

// Example: with live work at epochs 5 and 9, oldest_live is 5; a front move at epoch 4 goes once
// over 64 are logged, but one at 6 stays however many pile up.
void Keeper::trim_log() {
  // A move goes once no live work began before it and newer moves are enough for the rest.
  const std::uint64_t oldest_live = live_.empty() ? epoch_ : live_.begin()->first;
  while (moves_.size() > kMovesKept && moves_.front().epoch <= oldest_live) moves_.pop_front();
}

// The turn is taken before owed_wipe_ is read, so a wipe noted while another held it is settled
// here once, outside log_mutex_, and before the caller gets the turn.
Keeper::Turn Keeper::hold() {
  Turn turn(*this);
  std::function<void(const Turn&)> owed;
  {
    const std::lock_guard lock(log_mutex_);
    owed = std::exchange(owed_wipe_, nullptr);
  }
  if (owed) owed(turn);
  return turn;
}

std::uint64_t Keeper::move(const Turn&, Ending why, std::optional<std::string_view> account) {
  // The count begins anew with a keep of its account, and goes with whatever ends the record.
  if (why == Ending::kKeep && account) {
    known_tries_.emplace(std::string(*account), 0);
  } else if (why != Ending::kLock && (why != Ending::kForget || !account || !known_tries_ ||
                                      known_tries_->first == *account)) {
    // A forget naming no account, or made while no count is known, also drops it; a lock never
    // does.
    known_tries_.reset();
  }
  return log_move(why, account);
}

// The entry is cleared before the gate; the epoch move and the stored settle share one log
// section, so a write checking under the gate sees both or neither, and unlink_now runs under the
// gate after them.
std::uint64_t Keeper::note_wipe(std::function<void(const Turn&)> settle,
                                const std::function<void()>& unlink_now) {
  clear_kept_entry(entry_);
  const std::lock_guard gate(write_gate_);
  std::uint64_t moved = 0;
  {
    const std::lock_guard lock(log_mutex_);
    owed_wipe_ = std::move(settle);
    ++epoch_;
    last_wipe_ = epoch_;
    moves_.push_back(Move{epoch_, Ending::kWipe, std::nullopt});
    trim_log();
    moved = epoch_;
  }
  if (unlink_now) unlink_now();
  return moved;
}

// Holding the gate across write() keeps note_wipe's unlinks from landing between this check and
// the write; a wipe noted meanwhile waits, then unlinks what was written.
bool Keeper::write_unless_wiped(const std::function<bool()>& write) {
  const std::lock_guard gate(write_gate_);
  {
    const std::lock_guard lock(log_mutex_);
    if (owed_wipe_) return false;
  }
  return write();
}

std::optional<std::uint32_t> Keeper::known_tries(const Turn&, std::string_view account) const {
  if (!known_tries_ || known_tries_->first != account) return std::nullopt;
  return known_tries_->second;
}

void Keeper::set_known_tries(const Turn&, std::string_view account, std::uint32_t tries) {
  known_tries_.emplace(std::string(account), tries);
}

std::uint64_t Keeper::note_lock() { return log_move(Ending::kLock, std::nullopt); }

// Each move raises epoch_ by one, so epochs in moves_ rise strictly and a move's epoch is the
// first start value that no longer predates it.
std::uint64_t Keeper::log_move(Ending why, std::optional<std::string_view> account) {
  const std::lock_guard lock(log_mutex_);
  ++epoch_;
  if (why == Ending::kWipe) last_wipe_ = epoch_;
  moves_.push_back(
      Move{epoch_, why, account ? std::optional<std::string>(*account) : std::nullopt});
  trim_log();
  return epoch_;
}

std::optional<Ending> Keeper::ended(std::uint64_t began, Work work,
                                    std::string_view account) const {
  const std::lock_guard lock(log_mutex_);
  if (began >= epoch_) return std::nullopt;
  // The moves that came after `began` are no longer all known: only a wipe is, which is all that
  // a page's request asks about; anything else counts as ended.
  if (moves_.empty() || moves_.front().epoch > began + 1) {
    // Example: began 5 with the oldest kept move at 8 means moves 6 and 7 were trimmed; an empty
    // log with began below epoch_ also lands here.
    if (work == Work::kPageRequest) {
      return last_wipe_ > began ? std::optional(Ending::kWipe) : std::nullopt;
    }
    return Ending::kForgetAll;
  }
  // The log is in epoch order, so the first match is the earliest ending.
  for (const Move& move : moves_) {
    if (move.epoch > began && ends(move.why, move.account, work, account)) return move.why;
  }
  return std::nullopt;
}

std::optional<std::string> Keeper::record_account(const Turn&) const { return record_account_; }

// A known account means a record exists or is being made, so no_record_ clears; a count held for
// another account, or with no account, goes.
void Keeper::set_record_account(const Turn&, std::optional<std::string_view> account) {
  record_account_ = account ? std::optional<std::string>(*account) : std::nullopt;
  if (known_tries_ && (!account || known_tries_->first != *account)) known_tries_.reset();
  no_record_ = false;
}

bool Keeper::no_record(const Turn&) const { return no_record_; }

// The account and its count go together, so known_tries reads none for any account until a keep or
// set_known_tries.
void Keeper::set_no_record(const Turn&) {
  record_account_.reset();
  known_tries_.reset();
  no_record_ = true;
}

}  // namespace pelmoran::quick

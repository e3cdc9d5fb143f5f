#include "quick/keeper.hpp"

namespace pelmoran::quick {
namespace {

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
  return true;
}

}  // namespace

std::uint64_t Keeper::epoch() const {
  const std::lock_guard lock(log_mutex_);
  return epoch_;
}

std::uint64_t Keeper::move(const Turn&, Ending why, std::optional<std::string_view> account) {
  return log_move(why, account);
}

std::uint64_t Keeper::note_lock() { return log_move(Ending::kLock, std::nullopt); }

std::uint64_t Keeper::log_move(Ending why, std::optional<std::string_view> account) {
  const std::lock_guard lock(log_mutex_);
  ++epoch_;
  if (why == Ending::kWipe) last_wipe_ = epoch_;
  moves_.push_back(
      Move{epoch_, why, account ? std::optional<std::string>(*account) : std::nullopt});
  if (moves_.size() > kMovesKept) moves_.pop_front();
  return epoch_;
}

std::optional<Ending> Keeper::ended(std::uint64_t began, Work work,
                                    std::string_view account) const {
  const std::lock_guard lock(log_mutex_);
  if (began >= epoch_) return std::nullopt;
  // The moves that came after `began` are no longer all known: only a wipe is, which is all that
  // a page's request asks about; anything else counts as ended.
  if (moves_.empty() || moves_.front().epoch > began + 1) {
    if (work == Work::kPageRequest) {
      return last_wipe_ > began ? std::optional(Ending::kWipe) : std::nullopt;
    }
    return Ending::kForgetAll;
  }
  for (const Move& move : moves_) {
    if (move.epoch > began && ends(move.why, move.account, work, account)) return move.why;
  }
  return std::nullopt;
}

std::optional<std::string> Keeper::record_account(const Turn&) const { return record_account_; }

void Keeper::set_record_account(const Turn&, std::optional<std::string_view> account) {
  record_account_ = account ? std::optional<std::string>(*account) : std::nullopt;
}

}  // namespace pelmoran::quick

#include "prox_page/awaited_takes.hpp"

#include <algorithm>
#include <utility>

namespace pelmoran::prox_page {

std::uint64_t AwaitedTakes::await(std::string pairing_id) {
  withheld(pairing_id);  // one wait per pairing, the newest
  entries_.push_back({std::move(pairing_id), ++last_token_});
  return last_token_;
}

bool AwaitedTakes::taken(std::string_view pairing_id) {
  return std::erase_if(entries_, [&](const Entry& e) { return e.pairing_id == pairing_id; }) > 0;
}

void AwaitedTakes::withheld(std::string_view pairing_id) { (void)taken(pairing_id); }

void AwaitedTakes::expire(std::uint64_t token) {
  const auto found =
      std::ranges::find_if(entries_, [&](const Entry& e) { return e.token == token; });
  if (found == entries_.end()) return;
  const std::string pairing_id = std::move(found->pairing_id);
  entries_.erase(found);
  // Out of the list before the undo runs: the undo may come back here.
  undo_(pairing_id);
}

void AwaitedTakes::page_gone() {
  // Taken out first, for the same reason.
  const std::vector<Entry> gone = std::exchange(entries_, {});
  for (const auto& entry : gone) undo_(entry.pairing_id);
}

}  // namespace pelmoran::prox_page

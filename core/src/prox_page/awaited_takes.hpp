#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pairings of the vault view whose confirmation's answer left for the page but that the
// page's fetch has not yet been seen to take. The bridge says it handed the answer over once the
// page's fetch has resolved with it; until then the pairing is untaken, and the page going away
// (a load that replaces it, its web process ending, the view destroyed) or no word within a short
// bound undoes it, so that the PC is never left paired under a key no page took.
namespace pelmoran::prox_page {

// How long the bridge has to say it handed a confirmation's answer over, from when the answer
// left: as long as the bridge lets the page's fetch wait for an answer at all.
inline constexpr unsigned kTakeBoundSecs = 10;

// Main thread only. Each wait has a token of its own, so a bound that runs out after its pairing
// was taken, or after the page that waited went away, undoes nothing; pairing ids are the
// pairings' own and never come back, so word for an older confirmation keeps no newer one.
class AwaitedTakes {
 public:
  // Undoes the pairing with the hex id, when it is still the one in place.
  using Undo = std::function<void(const std::string& pairing_id)>;
  explicit AwaitedTakes(Undo undo) : undo_(std::move(undo)) {}
  // What is still awaited is undone: the view that would have taken it is gone.
  ~AwaitedTakes() { page_gone(); }
  AwaitedTakes(const AwaitedTakes&) = delete;
  AwaitedTakes& operator=(const AwaitedTakes&) = delete;

  // The answer naming `pairing_id` is about to leave. The token names this wait to `expire`.
  std::uint64_t await(std::string pairing_id);
  // The bridge handed the answer naming `pairing_id` over: it stays. False when it was not awaited
  // (an unknown id, one already undone).
  bool taken(std::string_view pairing_id);
  // The bridge withheld the answer and undoes the pairing itself: no longer awaited.
  void withheld(std::string_view pairing_id);
  // The bound of the wait with `token` ran out: its pairing is undone unless taken meanwhile.
  void expire(std::uint64_t token);
  // The page that the answers left for is gone: every pairing still awaited is undone.
  void page_gone();
  std::size_t awaited() const { return entries_.size(); }

 private:
  struct Entry {
    std::string pairing_id;
    std::uint64_t token = 0;
  };
  Undo undo_;
  std::vector<Entry> entries_;
  std::uint64_t last_token_ = 0;
};

}  // namespace pelmoran::prox_page

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace pelmoran::shell {

// What follows the end of a view's web process (a crash, the out-of-memory killer, a kill): the
// page loaded afresh, unless the process keeps ending, when loading it again would only loop.
class WebProcessEnds {
 public:
  // More than this many ends within the window show the load-failure state instead.
  static constexpr std::size_t kMaxQuickEnds = 3;
  static constexpr std::int64_t kQuickEndWindowMs = 60'000;

  // kLeaveAsIs: the load-failure state was already loaded and nothing else since; loading it
  // again would start one more process that may end as quickly (a machine where every web
  // process dies at start would loop through them).
  enum class Next { kReload, kShowFailure, kLeaveAsIs };

  // `now_ms` from a monotonic clock.
  Next on_end(std::int64_t now_ms);
  // A load other than the load-failure state started (a lock loads the page again): the next
  // quick end shows the failure state once more rather than leaving this load's picture.
  void on_other_load() { failure_shown_ = false; }

 private:
  std::deque<std::int64_t> recent_;  // the ends within the window, oldest first
  bool failure_shown_ = false;
};

}  // namespace pelmoran::shell

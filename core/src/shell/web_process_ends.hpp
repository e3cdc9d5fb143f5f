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

  enum class Next { kReload, kShowFailure };

  // `now_ms` from a monotonic clock.
  Next on_end(std::int64_t now_ms);

 private:
  std::deque<std::int64_t> recent_;  // the ends within the window, oldest first
};

}  // namespace pelmoran::shell

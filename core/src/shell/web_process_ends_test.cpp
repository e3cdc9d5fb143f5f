#include "shell/web_process_ends.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelmoran::shell {
namespace {

using Next = WebProcessEnds::Next;

TEST(WebProcessEnds, ReloadsUntilTheProcessKeepsEndingWithinTheWindow) {
  constexpr std::int64_t kWindow = WebProcessEnds::kQuickEndWindowMs;
  constexpr std::int64_t kOtherLoad = -1;  // not an end: another load started
  struct Case {
    const char* what;
    std::vector<std::int64_t> ends;  // ms, or kOtherLoad
    std::vector<Next> next;
  };
  const Case cases[] = {
      {"one end", {1'000}, {Next::kReload}},
      {"three quick ends, then a fourth",
       {0, 10, 20, 30},
       {Next::kReload, Next::kReload, Next::kReload, Next::kShowFailure}},
      // The failure state's own process ending at once (every web process dying at start) loads
      // nothing more: no loop through new processes.
      {"a fifth while the others are still recent",
       {0, 10, 20, 30, 40, kWindow - 1},
       {Next::kReload, Next::kReload, Next::kReload, Next::kShowFailure, Next::kLeaveAsIs,
        Next::kLeaveAsIs}},
      // A lock loaded the page again and it ended at once: the failure state again, never that
      // page's last picture.
      {"a quick end after another load",
       {0, 10, 20, 30, kOtherLoad, 40, 50, kOtherLoad, kOtherLoad, 60},
       {Next::kReload, Next::kReload, Next::kReload, Next::kShowFailure, Next::kShowFailure,
        Next::kLeaveAsIs, Next::kShowFailure}},
      // The first has left the window: three within it again.
      {"ends spread wider than the window",
       {0, 10, 20, kWindow},
       {Next::kReload, Next::kReload, Next::kReload, Next::kReload}},
      {"a quiet spell after the failure state",
       {0, 1, 2, 3, 3 + kWindow},
       {Next::kReload, Next::kReload, Next::kReload, Next::kShowFailure, Next::kReload}},
      {"one end a window, for long",
       {0, kWindow, 2 * kWindow, 3 * kWindow, 4 * kWindow},
       {Next::kReload, Next::kReload, Next::kReload, Next::kReload, Next::kReload}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebProcessEnds ends;
    std::vector<Next> next;
    for (const auto end : c.ends) {
      if (end == kOtherLoad) {
        ends.on_other_load();
      } else {
        next.push_back(ends.on_end(end));
      }
    }
    EXPECT_EQ(next, c.next);
  }
}

}  // namespace
}  // namespace pelmoran::shell

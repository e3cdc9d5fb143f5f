#include "shell/web_process_ends.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelmoran::shell {
namespace {

using Next = WebProcessEnds::Next;

TEST(WebProcessEnds, ReloadsUntilTheProcessKeepsEndingWithinTheWindow) {
  constexpr std::int64_t kWindow = WebProcessEnds::kQuickEndWindowMs;
  struct Case {
    const char* what;
    std::vector<std::int64_t> ends;  // ms
    std::vector<Next> next;
  };
  const Case cases[] = {
      {"one end", {1'000}, {Next::kReload}},
      {"three quick ends, then a fourth",
       {0, 10, 20, 30},
       {Next::kReload, Next::kReload, Next::kReload, Next::kShowFailure}},
      {"a fifth while the others are still recent",
       {0, 10, 20, 30, kWindow - 1},
       {Next::kReload, Next::kReload, Next::kReload, Next::kShowFailure, Next::kShowFailure}},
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
    for (std::size_t i = 0; i < c.ends.size(); ++i)
      EXPECT_EQ(ends.on_end(c.ends[i]), c.next[i]) << i;
  }
}

}  // namespace
}  // namespace pelmoran::shell

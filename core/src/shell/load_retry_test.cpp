#include "shell/load_retry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace pelmoran::shell {
namespace {

TEST(LoadRetry, TheBackOffDoublesUpToItsLongestAndStartsAfreshAfterALoad) {
  LoadRetry retry;
  std::int64_t now = 0;
  for (const std::int64_t expected : {2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000}) {
    EXPECT_EQ(retry.on_failed(), expected);
    now += expected;
    EXPECT_TRUE(retry.on_due(now));
    EXPECT_FALSE(retry.on_due(now)) << "one try per failure";
  }
  retry.on_loaded();
  EXPECT_EQ(retry.on_failed(), 2'000);
  // A chance tries at once, but not twice within the gap, nor while the back-off's try runs.
  now += 10'000;
  EXPECT_TRUE(retry.on_chance(now));
  EXPECT_FALSE(retry.on_due(now + 2'000));
  EXPECT_EQ(retry.on_failed(), 4'000);
  EXPECT_FALSE(retry.on_chance(now + 999));
  EXPECT_TRUE(retry.on_chance(now + 1'000));
  // A lock's reload under way: nothing is tried over it.
  EXPECT_EQ(retry.on_failed(), 8'000);
  retry.on_other_load();
  EXPECT_FALSE(retry.on_due(now + 20'000));
  EXPECT_FALSE(retry.on_chance(now + 20'000));
}

// The page's loads against a vault that answers or not, a lock's reloads, the network coming and
// going and the window being shown, in random orders and at random times. After every step: a
// failed page always has a try due (the window never stays dead), a try starts only when no load
// runs, each try follows its own failure (no loop of loads), chances keep their gap, and the
// back-off stays within its bounds.
TEST(LoadRetry, AFailedPageIsAlwaysTriedAgainAndNeverInALoop) {
  enum class Step { kFails, kLoads, kOtherLoad, kBackOffRunsOut, kChance, kTimePasses };
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    std::mt19937 random(seed);
    LoadRetry retry;
    std::int64_t now = 0;
    bool under_way = true;  // the first load
    bool last_failed = false;
    std::optional<std::int64_t> due_at;  // the app's timer for the back-off
    std::optional<std::int64_t> last_chance_try;
    std::uint32_t failures = 0;
    std::uint32_t tries = 0;
    std::int64_t previous_delay = 0;
    std::string trail;
    // False when a load already runs.
    const auto start_try = [&] {
      if (under_way) return false;
      under_way = true;
      ++tries;
      return true;
    };
    const auto fail = [&](const std::string& what) {
      FAIL() << "seed " << seed << ": " << what << " after " << trail;
    };
    for (int i = 0; i < 60; ++i) {
      const auto step = static_cast<Step>(std::uniform_int_distribution<int>(0, 5)(random));
      switch (step) {
        case Step::kFails: {
          if (!under_way) continue;
          trail += "F";
          under_way = false;
          last_failed = true;
          ++failures;
          const std::int64_t delay = retry.on_failed();
          if (delay < LoadRetry::kFirstDelayMs || delay > LoadRetry::kLongestDelayMs ||
              delay < previous_delay) {
            return fail("a back-off of " + std::to_string(delay) + " ms");
          }
          previous_delay = delay;
          due_at = now + delay;
          break;
        }
        case Step::kLoads:
          if (!under_way) continue;
          trail += "L";
          under_way = false;
          last_failed = false;
          previous_delay = 0;
          retry.on_loaded();
          due_at.reset();
          break;
        case Step::kOtherLoad:
          trail += "o";
          under_way = true;
          retry.on_other_load();
          break;
        case Step::kBackOffRunsOut:
          if (!due_at) continue;
          trail += "d";
          now = *due_at;
          due_at.reset();
          if (retry.on_due(now) && !start_try()) return fail("a try over a running load");
          break;
        case Step::kChance:
          trail += "c";
          now += std::uniform_int_distribution<int>(0, 1'500)(random);
          if (retry.on_chance(now)) {
            if (last_chance_try && now - *last_chance_try < LoadRetry::kChanceGapMs) {
              return fail("two chances within the gap");
            }
            last_chance_try = now;
            if (!start_try()) return fail("a try over a running load");
          }
          break;
        case Step::kTimePasses:
          trail += "t";
          now += std::uniform_int_distribution<int>(0, 40'000)(random);
          if (due_at && *due_at < now) now = *due_at;  // the timer fires on time
          break;
      }
      if (!under_way && last_failed && !(retry.failed() && due_at)) {
        return fail("a failed page with no try due");
      }
      if (under_way && retry.failed()) return fail("a try due while a load runs");
      if (tries > failures) return fail("more tries than failures");
    }
  }
}

}  // namespace
}  // namespace pelmoran::shell

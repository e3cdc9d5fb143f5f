#include "shell/load_retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pelmoran::shell {
namespace {

TEST(LoadRetry, TheBackOffDoublesUpToItsLongestAndStartsAfreshAfterALoad) {
  LoadRetry retry;
  std::int64_t now = 0;
  for (const std::int64_t expected : {2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000}) {
    EXPECT_EQ(retry.on_failed(now), expected);
    now += expected;
    EXPECT_TRUE(retry.on_due(now));
    EXPECT_FALSE(retry.on_due(now)) << "one try per failure";
  }
  retry.on_loaded();
  EXPECT_EQ(retry.on_failed(now), 2'000);
  // A lock's reload under way: nothing is tried over it.
  retry.on_other_load();
  EXPECT_FALSE(retry.on_due(now + 20'000));
  EXPECT_EQ(retry.on_chance(now + 20'000), std::nullopt);
}

// A retry whose last try was at `*last_try` and whose failure `failed_after` ms later set a
// back-off of `back_off`.
LoadRetry failed_after_a_try(std::int64_t back_off, std::int64_t failed_after,
                             std::int64_t* last_try) {
  LoadRetry retry;
  std::int64_t now = 0;
  std::int64_t delay = retry.on_failed(now);
  now += delay;
  EXPECT_TRUE(retry.on_due(now));
  *last_try = now;
  if (back_off == LoadRetry::kFirstDelayMs) {
    // The try loads; a lock's reload after it fails.
    retry.on_loaded();
    retry.on_other_load();
  }
  while ((delay = retry.on_failed(now + failed_after)) < back_off) {
    now += failed_after + delay;
    EXPECT_TRUE(retry.on_due(now));
    *last_try = now;
  }
  EXPECT_EQ(delay, back_off);
  return retry;
}

// A chance tries at once when the back-off or 5 s, whichever is shorter, has gone by since the
// last try; sooner, it brings the try forward to then, unless the back-off's own try comes first.
TEST(LoadRetry, AChanceKeepsItsGapFromTheLastTry) {
  struct Case {
    std::int64_t back_off;
    std::int64_t failed_after;           // the failure, after the last try
    std::int64_t chance_after;           // the chance, after the last try
    std::optional<std::int64_t> due_in;  // from the chance; 0: at once
  };
  const Case cases[] = {
      {2'000, 500, 1'000, 1'000},  // the gap is the back-off: brought forward from 2.5 s to 2 s
      {2'000, 0, 1'000, std::nullopt},  // the back-off's own try comes as soon
      {2'000, 500, 2'000, 0},
      {4'000, 500, 1'000, 3'000},  // brought forward from 4.5 s to 4 s
      {4'000, 500, 3'999, 1},
      {4'000, 500, 4'000, 0},
      {16'000, 500, 1'000, 4'000},  // the gap is 5 s, not the back-off
      {16'000, 500, 5'000, 0},
      {30'000, 500, 5'000, 0},
      {4'000, 0, 1'000, std::nullopt},
      {30'000, 29'000, 29'500, 0},
      {30'000, 29'000, 40'000, 0},
  };
  for (const auto& c : cases) {
    std::int64_t last_try = 0;
    auto retry = failed_after_a_try(c.back_off, c.failed_after, &last_try);
    const std::int64_t chance_at = last_try + c.chance_after;
    const auto due_in = retry.on_chance(chance_at);
    EXPECT_EQ(due_in, c.due_in) << "back-off " << c.back_off << ", failed " << c.failed_after
                                << " and chance " << c.chance_after << " ms after the last try";
    if (due_in == 0) {
      EXPECT_FALSE(retry.failed()) << "the try runs";
      EXPECT_EQ(retry.on_chance(chance_at), std::nullopt) << "and a second chance waits on it";
    } else if (due_in) {
      EXPECT_EQ(retry.on_chance(chance_at), std::nullopt) << "brought forward once";
      EXPECT_TRUE(retry.on_due(chance_at + *due_in));
    }
  }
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
    std::optional<std::int64_t> last_try;
    std::int64_t last_delay = 0;  // the back-off of the last failure
    std::uint32_t failures = 0;
    std::uint32_t tries = 0;
    std::int64_t previous_delay = 0;
    std::string trail;
    // False when a load already runs.
    const auto start_try = [&] {
      if (under_way) return false;
      under_way = true;
      last_try = now;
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
          const std::int64_t delay = retry.on_failed(now);
          if (delay < LoadRetry::kFirstDelayMs || delay > LoadRetry::kLongestDelayMs ||
              delay < previous_delay) {
            return fail("a back-off of " + std::to_string(delay) + " ms");
          }
          previous_delay = delay;
          last_delay = delay;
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
          if (const auto due_in = retry.on_chance(now)) {
            const std::int64_t gap = std::min(last_delay, LoadRetry::kChanceGapMs);
            if (*due_in == 0) {
              if (last_try && now - *last_try < gap) return fail("a chance's try within the gap");
              if (!start_try()) return fail("a try over a running load");
              due_at.reset();
            } else {
              if (!due_at || now + *due_in >= *due_at) return fail("a try put back by a chance");
              if (!last_try || now + *due_in != *last_try + gap) {
                return fail("a chance's try not at the gap's end");
              }
              due_at = now + *due_in;
            }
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

TEST(LoadRetry, ALoadIsOfThePageByItsTargetUpToTheFragment) {
  constexpr std::string_view kPage = "https://vault.example:8443/app/";
  const struct {
    std::string_view target;
    bool page;
  } rows[] = {
      {"https://vault.example:8443/app/", true},
      {"https://vault.example:8443/app/#/vault", true},  // a route the page keeps in the fragment
      {"https://vault.example:8443/app/#", true},
      {"https://vault.example:8443/app/settings", false},  // a route the page pushed
      {"https://vault.example:8443/app/sub500", false},
      {"https://vault.example:8443/app/?x=1", false},  // a query reaches the server
      {"https://vault.example:8443/app/?x=1#/vault", false},
      {"https://vault.example:8443/app", false},
      {"https://vault.example/app/", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(loads_page(row.target, kPage), row.page) << row.target;
}

// WebKit's signals for one load of the top frame, in the order it sends them: "start" (the page's
// own load: "own"), the main resource's request, redirects, the answer's status.
struct LoadSteps {
  bool own = false;
  std::vector<std::string_view> targets;  // the main resource's request, then each redirect
  unsigned status = 200;
};

// An error that passes is tried again by itself; one that a try would only get again is not.
TEST(TopFrameLoad, ErrorsThatPassAreTriedAgainOthersRefuse) {
  const struct {
    unsigned status;
    Answer answer;
  } rows[] = {
      {0, Answer::kShown},      {200, Answer::kShown},    {204, Answer::kShown},
      {304, Answer::kShown},    {399, Answer::kShown},    {400, Answer::kRefused},
      {401, Answer::kRefused},  {403, Answer::kRefused},  {404, Answer::kRefused},
      {407, Answer::kRefused},  {408, Answer::kTryAgain}, {409, Answer::kRefused},
      {424, Answer::kRefused},  {425, Answer::kTryAgain}, {426, Answer::kRefused},
      {428, Answer::kRefused},  {429, Answer::kTryAgain}, {430, Answer::kRefused},
      {451, Answer::kRefused},  {499, Answer::kRefused},  {500, Answer::kTryAgain},
      {502, Answer::kTryAgain}, {503, Answer::kTryAgain}, {599, Answer::kTryAgain},
      {600, Answer::kShown},
  };
  for (const auto& row : rows) EXPECT_EQ(judge_answer(row.status), row.answer) << row.status;
}

TEST(TopFrameLoad, EachLoadIsJudgedByItsOwnTarget) {
  constexpr std::string_view kPage = "https://vault.example/app/";
  const struct {
    const char* what;
    LoadSteps load;
    bool bounded;
    Answer answer;
    bool other_page;  // its wait is bounded as another page's
  } rows[] = {
      {"the first load", {false, {kPage}, 200}, true, Answer::kShown, false},
      {"a reload on a fragment route, into a 502",
       {false, {"https://vault.example/app/#/vault"}, 502},
       true,
       Answer::kTryAgain,
       false},
      {"the app address from a pushed route, into a 502",
       {false, {kPage}, 502},
       true,
       Answer::kTryAgain,
       false},
      {"the app address while a proxy sheds load",
       {false, {kPage}, 429},
       true,
       Answer::kTryAgain,
       false},
      {"the app address that a proxy does not know",
       {false, {kPage}, 404},
       true,
       Answer::kRefused,
       false},
      {"a link to a vault page that answers late",
       {false, {"https://vault.example/app/slowsub"}, 200},
       false,
       Answer::kShown,
       true},
      {"a link to a vault page that answers 500",
       {false, {"https://vault.example/app/sub500"}, 500},
       false,
       Answer::kTryAgain,
       true},
      {"a link to a vault page that answers 403",
       {false, {"https://vault.example/app/admin"}, 403},
       false,
       Answer::kRefused,
       true},
      {"a vault page redirected to the app address",
       {false, {"https://vault.example/app/r", kPage}, 200},
       true,
       Answer::kShown,
       false},
      {"the app address redirected to a login page",
       {false, {kPage, "https://vault.example/app/login"}, 503},
       true,
       Answer::kTryAgain,
       false},
      {"the app address with a query",
       {false, {"https://vault.example/app/?x=1"}, 200},
       false,
       Answer::kShown,
       true},
      {"our own page, under the app address", {true, {kPage}, 502}, false, Answer::kShown, false},
      {"our own page, answered 404", {true, {kPage}, 404}, false, Answer::kShown, false},
  };
  for (const auto& row : rows) {
    TopFrameLoad load{std::string(kPage)};
    load.on_started(true);  // the load before: our page
    load.on_started(row.load.own);
    int bounds = 0;
    for (const auto target : row.load.targets) bounds += load.on_target(target) ? 1 : 0;
    EXPECT_EQ(bounds, row.bounded ? 1 : 0) << row.what << ": its answer is bounded once or not";
    EXPECT_EQ(load.page_load(), row.bounded) << row.what;
    EXPECT_EQ(load.answer(row.load.status), row.answer) << row.what;
    EXPECT_EQ(load.other_page(), row.other_page) << row.what;
  }
}

// Loads started, asked for, redirected and answered in random orders, each load's signals
// interleaved with nothing of the one before. After every step: a load is bounded at most once,
// from the first of its targets that is the page on, never when it is our own; it is another
// page's from a target that is not the page up to one that is; an error answer is a failure of
// every load but ours.
TEST(TopFrameLoad, ABoundFollowsTheLoadsOwnTargetsInAnyOrder) {
  constexpr std::string_view kPage = "https://vault.example/app/";
  const struct {
    std::string_view target;
    bool page;
  } targets[] = {{kPage, true},
                 {"https://vault.example/app/#/vault", true},
                 {"https://vault.example/app/settings", false},
                 {"https://vault.example/app/sub500", false},
                 {"https://vault.example/app/?x", false}};
  for (std::uint32_t seed = 1; seed <= 500; ++seed) {
    std::mt19937 random(seed);
    TopFrameLoad load{std::string(kPage)};
    bool own = false;
    bool page = false;
    bool other = false;
    int bounds = 0;
    std::string trail;
    for (int i = 0; i < 40; ++i) {
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
          own = std::uniform_int_distribution<int>(0, 2)(random) == 0;
          trail += own ? "O" : "S";
          load.on_started(own);
          page = false;
          other = false;
          bounds = 0;
          break;
        case 1:
        case 2: {
          const auto& pick = targets[std::uniform_int_distribution<std::size_t>(0, 4)(random)];
          trail += pick.page ? "P" : "x";
          const bool bounded = load.on_target(pick.target);
          ASSERT_EQ(bounded, !own && !page && pick.page) << "seed " << seed << ": " << trail;
          if (!own && !page) other = !pick.page;
          page = page || (!own && pick.page);
          bounds += bounded ? 1 : 0;
          break;
        }
        default: {
          const unsigned status = std::uniform_int_distribution<unsigned>(100, 650)(random);
          trail += "a";
          const bool error = status >= 400 && status < 600;
          ASSERT_EQ(load.answer(status) != Answer::kShown, !own && error)
              << "seed " << seed << ": " << trail << " " << status;
        }
      }
      ASSERT_LE(bounds, 1) << "seed " << seed << ": " << trail;
      ASSERT_EQ(load.page_load(), page) << "seed " << seed << ": " << trail;
      ASSERT_EQ(load.own(), own) << "seed " << seed << ": " << trail;
      ASSERT_EQ(load.other_page(), other) << "seed " << seed << ": " << trail;
    }
  }
}

}  // namespace
}  // namespace pelmoran::shell

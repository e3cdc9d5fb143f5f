#include "quick/keeper.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmoran::quick {
namespace {

// What each change ends, for work on account "a" that began before it.
TEST(Keeper, EachChangeEndsTheWorkItReplaces) {
  const struct {
    Ending why;
    std::optional<std::string> account;
    bool take, keep, page_request;
  } cases[] = {
      {Ending::kKeep, "b", true, true, false},
      {Ending::kForget, "a", true, true, false},
      {Ending::kForget, "b", false, false, false},
      {Ending::kForgetAll, std::nullopt, true, true, false},
      {Ending::kWipe, std::nullopt, true, true, true},
      {Ending::kLock, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    Keeper keeper;
    const std::uint64_t began = keeper.epoch();
    keeper.move(keeper.hold(), c.why, c.account);
    EXPECT_EQ(keeper.ended(began, Work::kTake, "a").has_value(), c.take);
    EXPECT_EQ(keeper.ended(began, Work::kKeep, "a").has_value(), c.keep);
    EXPECT_EQ(keeper.ended(began, Work::kPageRequest, "a").has_value(), c.page_request);
    // Work that began after the change stands.
    EXPECT_FALSE(keeper.ended(keeper.epoch(), Work::kTake, "a"));
  }
}

// The earliest change that ends the work names why; once its moves are no longer all kept, work
// begun that long ago counts as ended, and a page's request still as the wipes say.
TEST(Keeper, TheEarliestEndingCountsAndOldWorkIsEnded) {
  Keeper keeper;
  const std::uint64_t began = keeper.epoch();
  keeper.move(keeper.hold(), Ending::kForget, "b");
  keeper.move(keeper.hold(), Ending::kLock);
  keeper.move(keeper.hold(), Ending::kForget, "a");
  EXPECT_EQ(keeper.ended(began, Work::kTake, "a"), Ending::kLock);
  EXPECT_EQ(keeper.ended(began, Work::kKeep, "a"), Ending::kForget);

  for (int i = 0; i < 100; ++i) keeper.move(keeper.hold(), Ending::kForget, "b");
  EXPECT_EQ(keeper.ended(began, Work::kKeep, "a"), Ending::kForgetAll);
  EXPECT_FALSE(keeper.ended(began, Work::kPageRequest, "a"));
  keeper.move(keeper.hold(), Ending::kWipe);
  for (int i = 0; i < 100; ++i) keeper.move(keeper.hold(), Ending::kLock);
  EXPECT_EQ(keeper.ended(began, Work::kPageRequest, "a"), Ending::kWipe);
}

}  // namespace
}  // namespace pelmoran::quick

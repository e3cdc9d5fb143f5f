#include "quick/keeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace pelmoran::quick {
namespace {

// What each change ends, for work on account "a" that began before it.
TEST(Keeper, EachChangeEndsTheWorkItReplaces) {
  const struct {
    Ending why;
    std::optional<std::string> account;
    bool take, keep, page_request, try_write;
  } cases[] = {
      {Ending::kKeep, "b", true, true, false, true},
      {Ending::kForget, "a", true, true, false, true},
      {Ending::kForget, "b", false, false, false, false},
      {Ending::kForgetAll, std::nullopt, true, true, false, true},
      {Ending::kWipe, std::nullopt, true, true, true, true},
      {Ending::kLock, std::nullopt, true, false, false, false},
  };
  for (const auto& c : cases) {
    Keeper keeper;
    const std::uint64_t began = keeper.epoch();
    keeper.move(keeper.hold(), c.why, c.account);
    EXPECT_EQ(keeper.ended(began, Work::kTake, "a").has_value(), c.take);
    EXPECT_EQ(keeper.ended(began, Work::kKeep, "a").has_value(), c.keep);
    EXPECT_EQ(keeper.ended(began, Work::kPageRequest, "a").has_value(), c.page_request);
    EXPECT_EQ(keeper.ended(began, Work::kTry, "a").has_value(), c.try_write);
    // Work that began after the change stands.
    EXPECT_FALSE(keeper.ended(keeper.epoch(), Work::kTake, "a"));
  }
}

// The account's one count: a keep starts it at 0, a lock or a forget of another account leaves
// it, and whatever else ends the record drops it.
TEST(Keeper, TheCountGoesWithWhatEndsTheRecord) {
  const struct {
    Ending why;
    std::optional<std::string> account;
    std::optional<std::uint32_t> after;
  } cases[] = {
      {Ending::kLock, std::nullopt, 3u},           {Ending::kForget, "b", 3u},
      {Ending::kForget, "a", std::nullopt},        {Ending::kForgetAll, std::nullopt, std::nullopt},
      {Ending::kWipe, std::nullopt, std::nullopt}, {Ending::kKeep, "a", 0u},
      {Ending::kKeep, "b", std::nullopt},
  };
  for (const auto& c : cases) {
    Keeper keeper;
    {
      const auto turn = keeper.hold();
      keeper.set_known_tries(turn, "a", 3);
      keeper.move(turn, c.why, c.account);
      EXPECT_EQ(keeper.known_tries(turn, "a"), c.after) << static_cast<int>(c.why);
    }
  }
}

// A wipe noted without the turn, while another thread holds it: the epoch moves at once, and what
// else the wipe ends is done by the next holder of the turn before its own work, once.
TEST(Keeper, AWipeNotedWhileTheTurnIsHeldIsFinishedByTheNextHolder) {
  Keeper keeper;
  const std::uint64_t began = keeper.epoch();
  int settled = 0;
  auto held = std::make_optional(keeper.hold());
  auto noted = std::async(std::launch::async, [&] {
    return keeper.note_wipe([&](const Keeper::Turn& turn) {
      ++settled;
      keeper.set_known_tries(turn, "a", 7);
    });
  });
  ASSERT_EQ(noted.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the wipe waited for the turn";
  EXPECT_EQ(noted.get(), keeper.epoch());
  EXPECT_EQ(keeper.ended(began, Work::kPageRequest, "a"), Ending::kWipe);
  EXPECT_EQ(settled, 0);
  held.reset();
  {
    const auto turn = keeper.hold();
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(keeper.known_tries(turn, "a"), 7u) << "settled before the holder's own work";
  }
  (void)keeper.hold();
  EXPECT_EQ(settled, 1);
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

// Work that holds its `Since` is judged on every move since it began, however many came; once
// no such work is left, the log shrinks back to its own bound.
TEST(Keeper, LiveWorkKeepsEveryMoveSinceItBegan) {
  Keeper keeper;
  std::optional<Keeper::Since> keep(keeper.begin());
  keeper.move(keeper.hold(), Ending::kLock);
  std::optional<Keeper::Since> take(keeper.begin());
  for (int i = 0; i < 200; ++i) keeper.move(keeper.hold(), Ending::kForget, "b");
  for (int i = 0; i < 200; ++i) (void)keeper.note_lock();
  EXPECT_FALSE(keeper.ended(keep->began(), Work::kKeep, "a"));
  EXPECT_FALSE(keeper.ended(take->began(), Work::kTry, "a"));
  EXPECT_EQ(keeper.ended(take->began(), Work::kTake, "a"), Ending::kLock);
  keeper.move(keeper.hold(), Ending::kForget, "a");
  EXPECT_EQ(keeper.ended(keep->began(), Work::kKeep, "a"), Ending::kForget);
  EXPECT_GT(keeper.moves_logged(), 400u);
  Keeper::Since moved = std::move(*keep);
  keep.reset();
  EXPECT_GT(keeper.moves_logged(), 400u) << "a moved Since still holds the log";
  moved = Keeper::Since();
  take.reset();
  EXPECT_LE(keeper.moves_logged(), 64u);
}

// A lock never waits for the turn, which a keep holds across the key service's calls; it still
// ends a take that began before it, and not the keep that holds the turn.
TEST(Keeper, ALockIsNotedWhileTheTurnIsHeld) {
  Keeper keeper;
  const std::uint64_t began = keeper.epoch();
  std::optional<Keeper::Turn> turn(keeper.hold());
  auto noted = std::async(std::launch::async, [&] { return keeper.note_lock(); });
  const auto status = noted.wait_for(std::chrono::seconds(20));
  turn.reset();  // a lock that waits then ends rather than hang the test
  ASSERT_EQ(status, std::future_status::ready) << "the lock waited for the turn";
  EXPECT_EQ(noted.get(), keeper.epoch());
  EXPECT_EQ(keeper.ended(began, Work::kTake, "a"), Ending::kLock);
  EXPECT_FALSE(keeper.ended(began, Work::kKeep, "a"));
  EXPECT_FALSE(keeper.ended(began, Work::kTry, "a"));
}

}  // namespace
}  // namespace pelmoran::quick

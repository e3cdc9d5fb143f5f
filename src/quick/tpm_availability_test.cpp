#include "quick/tpm_availability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/fake_platform_key.hpp"

namespace pelmoran::store {
namespace {

// When each kind of answer is looked for again, on a clock that the test moves.
TEST(TpmAvailability, OnlyALookThatFoundNoAnswerForNowIsMadeAgainAndNotBeforeItsTime) {
  const struct {
    TpmPresence first;
    bool usable;
    int looks_after_5s;
    const char* what;
  } cases[] = {
      {TpmPresence::kUsable, true, 1, "usable is final"},
      {TpmPresence::kAbsent, false, 1, "absent for good is final"},
      {TpmPresence::kNotNow, false, 2, "not now is looked at again once due"},
  };
  for (const auto& c : cases) {
    std::uint64_t now = 1'000;
    TpmAvailability tpm(5'000, [&] { return now; });
    testing::FakePlatformKey key;
    key.presence = c.first;
    EXPECT_EQ(tpm.usable(key), c.usable) << c.what;
    now += 4'999;
    EXPECT_EQ(tpm.usable(key), c.usable) << c.what;
    auto known = tpm.usable_now();
    EXPECT_EQ(known.usable, c.usable) << c.what;
    EXPECT_FALSE(known.look) << c.what;
    EXPECT_EQ(key.probes, 1) << c.what;
    now += 1;
    key.presence = TpmPresence::kUsable;
    known = tpm.usable_now();
    EXPECT_EQ(known.usable, c.usable) << c.what;
    EXPECT_EQ(static_cast<bool>(known.look), c.looks_after_5s == 2) << c.what;
    known.look.run(key);
    EXPECT_EQ(key.probes, c.looks_after_5s) << c.what;
    EXPECT_TRUE(tpm.usable_now().usable || c.first == TpmPresence::kAbsent) << c.what;
  }
}

// Callers that ask while a look is under way wait for it and read its answer; none looks again,
// not even when that look found no answer for now.
TEST(TpmAvailability, ConcurrentCallersShareOneLook) {
  for (const auto presence : {TpmPresence::kUsable, TpmPresence::kNotNow}) {
    TpmAvailability tpm;
    testing::FakePlatformKey key;
    key.presence = presence;
    std::atomic<bool> release = false;
    key.on_probe = [&] {
      while (!release) std::this_thread::yield();
    };
    auto known = tpm.usable_now();
    EXPECT_FALSE(known.usable);
    ASSERT_TRUE(known.look);
    std::thread looker([look = std::move(known.look), &key]() mutable { look.run(key); });
    std::vector<std::thread> askers;
    std::atomic<int> usable = 0;
    for (int i = 0; i < 8; ++i) {
      askers.emplace_back([&] { usable += tpm.usable(key) ? 1 : 0; });
    }
    const auto again = tpm.usable_now();
    EXPECT_FALSE(again.usable);
    EXPECT_FALSE(again.look) << "a second look while one is under way";
    release = true;
    looker.join();
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(key.probes, 1);
    EXPECT_EQ(usable, presence == TpmPresence::kUsable ? 8 : 0);
  }
}

// A look that was handed out and released unrun, however it went (moved over, dropped), leaves
// nobody waiting for it; a look run once cannot run again.
TEST(TpmAvailability, ALookReleasedUnrunIsDueAgain) {
  TpmAvailability tpm;
  testing::FakePlatformKey key;
  {
    auto known = tpm.usable_now();
    ASSERT_TRUE(known.look);
    TpmAvailability::Look moved = std::move(known.look);
    EXPECT_FALSE(known.look);
    moved = TpmAvailability::Look();  // released by the assignment
  }
  EXPECT_TRUE(tpm.usable(key));
  EXPECT_EQ(key.probes, 1);

  TpmAvailability other;
  auto known = other.usable_now();
  known.look.run(key);
  known.look.run(key);
  EXPECT_EQ(key.probes, 2);
  EXPECT_TRUE(other.usable_now().usable);
}

}  // namespace
}  // namespace pelmoran::store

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
    bool look = false;
    EXPECT_EQ(tpm.usable_now(look), c.usable) << c.what;
    EXPECT_FALSE(look) << c.what;
    EXPECT_EQ(key.probes, 1) << c.what;
    now += 1;
    key.presence = TpmPresence::kUsable;
    EXPECT_EQ(tpm.usable_now(look), c.usable) << c.what;
    EXPECT_EQ(look, c.looks_after_5s == 2) << c.what;
    if (look) tpm.run(key);
    EXPECT_EQ(key.probes, c.looks_after_5s) << c.what;
    EXPECT_TRUE(tpm.usable_now(look) || c.first == TpmPresence::kAbsent) << c.what;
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
    bool look = false;
    EXPECT_FALSE(tpm.usable_now(look));
    ASSERT_TRUE(look);
    std::thread looker([&] { tpm.run(key); });
    std::vector<std::thread> askers;
    std::atomic<int> usable = 0;
    for (int i = 0; i < 8; ++i) {
      askers.emplace_back([&] { usable += tpm.usable(key) ? 1 : 0; });
    }
    bool again = true;
    EXPECT_FALSE(tpm.usable_now(again));
    EXPECT_FALSE(again) << "a second look while one is under way";
    release = true;
    looker.join();
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(key.probes, 1);
    EXPECT_EQ(usable, presence == TpmPresence::kUsable ? 8 : 0);
  }
}

// A look that could not be started leaves nobody waiting for it.
TEST(TpmAvailability, AnAbandonedLookIsDueAgain) {
  TpmAvailability tpm;
  testing::FakePlatformKey key;
  bool look = false;
  (void)tpm.usable_now(look);
  ASSERT_TRUE(look);
  tpm.abandon();
  EXPECT_TRUE(tpm.usable(key));
  EXPECT_EQ(key.probes, 1);
}

}  // namespace
}  // namespace pelmoran::store

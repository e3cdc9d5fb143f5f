/*
 * Checks SystemClock against direct CLOCK_BOOTTIME readings taken around it, and checks its wall
 * clock against std::time.
 */
#include "clock/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace pelmoran {
namespace {

std::int64_t boottime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

TEST(SystemClock, MonotonicIsBoottimeAndWallIsUnixTime) {
  SystemClock clock;
  const auto before = boottime_ms();
  const auto a = clock.monotonic_ms();
  const auto b = clock.monotonic_ms();
  const auto after = boottime_ms();
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);
  const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  // std::time has whole-second resolution, so the 2000 ms tolerance covers that truncation and the
  // gap between the two reads.
  EXPECT_NEAR(static_cast<double>(clock.unix_ms()), static_cast<double>(now_ms), 2000.0);
}

}  // namespace
}  // namespace pelmoran
